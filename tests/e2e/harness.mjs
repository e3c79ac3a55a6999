// The browser-test harness: the local sign-in provider and `tarn serve` on free loopback ports
// with a temporary data folder, Debian's chromium through playwright-core, sign-in through the
// provider's own form, and a watch on every page for console errors, page errors and
// Content-Security-Policy violations.
//
// A browser test file holds only its tests:
//
//   import { test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { useStack, expectSoon, shot } from './harness.mjs';
//
//   const { stack, fresh } = useStack({ user: 'viewer' });
//
//   test('home', async () => {
//     const t = await fresh();                       // a new context, signed in as viewer1
//     await t.page.getByRole('link', { name: 'Journal' }).click();
//     await expectSoon(async () => assert.equal(await t.page.title(), 'Journal · Tarn'));
//     await shot(t.page, 'home-light-1280');         // tests/e2e/output/home-light-1280.png
//     await t.close();                               // fails the test on any collected problem
//   });
//
// After an action (a click, a key, a navigation) the page changes in its own time: a check of
// what it shows waits for it, through expectSoon or a locator's waitFor, never reads it once.
// tests/e2e/waits.test.mjs fails on a check that reads the page once straight after an action.
//
// The functions:
//
//   useStack({ user, allow, stack, signedIn, setup })
//                            registers before and after hooks that start the stack and the
//                            browser and stop both. Gives { stack, open, fresh, reload, t }:
//                            stack is the stack below once started; open(options) opens a page
//                            (openPage); fresh(options) opens one signed in as a person of its
//                            own (user + a number, or options.user; options.path as in signIn)
//                            and gives it with t.user; reload(p) loads the client again and
//                            waits for the shell. allow adds console texts every page expects;
//                            stack passes options to startStack. With signedIn (a user name, or
//                            { user, ...options of openPage }), t is one page signed in as that
//                            person for the whole file, opened before the tests and closed
//                            after them. setup(t.page) runs once all is up, before the tests:
//                            a file needs no hooks of its own (Node 20 starts the hooks of a
//                            file's top level together, not one after the other).
//   expectSoon(check, { timeout })
//                            calls check (which reads the page and asserts) until it stops
//                            throwing, and gives what it gave; after timeout (10 s) throws its
//                            last failure.
//   callsDone(page)          waits until every API call of the page has had its reply handled.
//   settled(page)            waits until no animation or transition of the page is running
//                            (a colour half-way through its transition fails a contrast check).
//   startStack({ allowed })  starts the provider and tarn; gives a stack with
//                            base (tarn's address, no trailing slash), issuer, dir (temporary
//                            folder), log() (tarn's standard error so far), stopTarn() (stops the
//                            server, for offline tests), startTarn(env) (starts it again on the
//                            same port and data, with env's variables added, such as
//                            TARN_CLIENT_STAMP for a new build of the client), and stop() (stops
//                            both, removes the folder).
//   launchBrowser()          launches chromium (the one on PATH, never a downloaded one).
//   openPage(browser, stack, options)
//                            a new context and page; options: width, height (1280 x 800),
//                            colorScheme ('light' or 'dark'), reducedMotion, hasTouch,
//                            noStorage (local storage throws, as when switched off),
//                            allow (list of RegExp: console texts that are expected).
//                            Gives { page, context, problems, allow(re), close() }; close()
//                            closes the context and throws when a problem was collected.
//   signIn(page, stack, user, { path })
//                            opens base + path (default '/'), follows "Continue with Authentik",
//                            submits the provider's form as user, and waits for the shell.
//   checkClean(t)            throws when t has collected a console error, page error or CSP
//                            violation on tarn's pages (the provider's own pages are not watched).
//   shot(page, name, { fullPage })
//                            saves a screenshot as tests/e2e/output/<name>.png (the window, or
//                            the whole page).
//   axeCheck(page, label)    waits for the page to settle, runs axe and throws on serious or
//                            critical violations.
//   apiFrom(page, method, url, body)
//                            calls tarn's API from inside the page (its cookies, the X-Tarn
//                            header) and gives { status, data }.
//   makePage(page, title, body, parent)
//                            creates a page through the API and gives its JSON.
//   waitStatus(page, text)   waits until the page editor's status reads text.
//   pageAction(page, name)   presses one of the page's actions (Pin, History, Move ...): its
//                            button in the row, or the item of the row's "More" menu where the
//                            row has no room for the buttons (a phone).
//   openEdit(page, stack, hash)
//                            opens a page's route in Edit, with the caret at the end of the
//                            text; gives the text box.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { before, after } from 'node:test';

import { chromium } from 'playwright-core';
import AxeBuilderModule from '@axe-core/playwright';

const AxeBuilder = AxeBuilderModule.default || AxeBuilderModule;
const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
export const OUTPUT = join(here, 'output');

const START_MS = 15000; // how long a process may take to come up
const STOP_MS = 8000; // how long a process may take to stop after SIGTERM

// Gives a free TCP port on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process started here, so that none outlives a test file that ends early.
const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

// Starts a child process and remembers it until it exits.
function startChild(cmd, args, options) {
  const child = spawn(cmd, args, options);
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

// Waits for a child process to exit, killing it harder when it does not stop in time.
async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
  await exited;
  clearTimeout(timer);
}

// Starts the local sign-in provider for one client; gives { child, issuer }.
async function startProvider(clientId, clientSecret, redirectUri) {
  const main = join(root, 'tools', 'devprovider', 'main.mjs');
  const child = startChild(process.execPath, [main, '--port', '0', '--client-id', clientId,
    '--client-secret', clientSecret, '--redirect-uri', redirectUri],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const issuer = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('devprovider did not start: ' + err)), START_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /devprovider listening at (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('devprovider exited with ' + code + ': ' + err));
    });
  });
  return { child, issuer };
}

// Gives the tarn binary to test: TARN_BIN, else the lead's build.
function tarnBin() {
  const bin = process.env.TARN_BIN || join(root, 'build', 'cmd', 'tarn', 'tarn');
  if (!existsSync(bin)) throw new Error('no tarn binary at ' + bin + ' (set TARN_BIN)');
  return bin;
}

// Starts the provider and tarn on free loopback ports with a temporary data folder.
export async function startStack(options = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'tarn-e2e-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const clientId = 'tarn';
  const clientSecret = randomBytes(24).toString('hex');
  const provider = await startProvider(clientId, clientSecret, base + '/auth/callback');
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TARN_')) env[k] = v;
  Object.assign(env, {
    TARN_LISTEN: `127.0.0.1:${port}`,
    TARN_PUBLIC_URL: base,
    TARN_OIDC_ISSUER: provider.issuer,
    TARN_OIDC_CLIENT_ID: clientId,
    TARN_OIDC_CLIENT_SECRET: clientSecret,
  });
  if (options.allowed) env.TARN_ALLOWED = options.allowed;
  await mkdir(join(dir, 'data'), { recursive: true });
  let tarn = null;
  let log = '';

  const startTarn = async (extra = {}) => {
    const child = startChild(tarnBin(), ['serve', '-config', join(dir, 'tarn.json'), '-data', join(dir, 'data')],
      { env: { ...env, ...extra }, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (d) => { log += d; });
    tarn = child;
    const deadline = Date.now() + START_MS;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) throw new Error('tarn serve exited with ' + child.exitCode + ':\n' + log);
      try {
        const res = await fetch(base + '/healthz');
        if (res.ok) return;
      } catch (e) {
        // not listening yet
      }
      await sleep(50);
    }
    throw new Error('tarn serve did not answer /healthz:\n' + log);
  };
  const stopTarn = async () => {
    await stopChild(tarn);
    tarn = null;
  };

  try {
    await startTarn();
  } catch (e) {
    await stopTarn();
    await stopChild(provider.child);
    await rm(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    base,
    issuer: provider.issuer,
    dir,
    log: () => log,
    startTarn,
    stopTarn,
    async stop() {
      await stopTarn();
      await stopChild(provider.child);
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Finds the chromium on PATH (Debian's), never a downloaded browser.
function chromiumPath() {
  for (const d of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(d, name);
      if (d && existsSync(p)) return p;
    }
  }
  if (existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  throw new Error('chromium is not installed (scripts/install-deps installs it)');
}

// Launches headless chromium. Playwright adds --no-sandbox itself (its sandbox is off by
// default), which running as root needs.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true });
}

// Console texts that are part of normal operation: a 401 reply is how the client learns that
// nobody is signed in, and the browser reports it as a failed resource.
const ALWAYS_ALLOWED = [/Failed to load resource: the server responded with a status of 401/];

// Opens a fresh context and page on which problems are collected.
export async function openPage(browser, stack, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width || 1280, height: options.height || 800 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    hasTouch: !!options.hasTouch,
    isMobile: false,
  });
  if (options.noStorage) {
    await context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() {
          throw new DOMException('The storage is switched off.', 'SecurityError');
        },
      });
    });
  }
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('CSP violation: ' + e.violatedDirective + ' blocked ' + (e.blockedURI || 'inline'));
    });
  });
  const page = await context.newPage();
  const allowed = [...ALWAYS_ALLOWED, ...(options.allow || [])];
  const problems = [];
  const onTarn = () => page.url().startsWith(stack.base) || page.url() === 'about:blank';
  page.on('console', (msg) => {
    if (msg.type() !== 'error' || !onTarn()) return;
    const text = msg.text();
    if (allowed.some((re) => re.test(text))) return;
    // Replies of 404 that the client takes as an answer: a server without the usage reply yet,
    // and a journal day that has no page (looked for in the trash).
    if (/status of 404/.test(text) && /\/api\/(usage|notes\/daily-[0-9-]+)$/.test(msg.location().url || '')) return;
    problems.push('console error on ' + page.url() + ': ' + text);
  });
  page.on('pageerror', (err) => {
    if (onTarn()) problems.push('page error on ' + page.url() + ': ' + (err.stack || err.message));
  });
  const t = {
    page,
    context,
    problems,
    allow(re) {
      allowed.push(re);
    },
    async close() {
      await context.close();
      checkClean(t);
    },
  };
  return t;
}

// Throws when a page has collected a problem.
export function checkClean(t) {
  if (t.problems.length) throw new Error('problems on the page:\n' + t.problems.join('\n'));
}

// Signs in through the provider's form and waits for the shell.
export async function signIn(page, stack, user = 'alice', options = {}) {
  await page.goto(stack.base + (options.path || '/'));
  await page.getByRole('link', { name: 'Continue with Authentik' }).click();
  await page.waitForURL((u) => u.href.startsWith(stack.issuer));
  await page.getByLabel('User name').fill(user);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL((u) => u.href.startsWith(stack.base));
  await page.locator('.shell #view').waitFor({ state: 'attached' });
}

// Saves a screenshot of what the window shows (the whole page with { fullPage: true }) into
// the output folder.
export async function shot(page, name, options = {}) {
  await mkdir(OUTPUT, { recursive: true });
  await page.screenshot({ path: join(OUTPUT, name + '.png'), fullPage: !!options.fullPage });
}

// Runs axe and throws on serious or critical violations.
export async function axeCheck(page, label) {
  await settled(page);
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  if (bad.length) {
    const lines = bad.map((v) => `${v.id} (${v.impact}): ${v.help}\n` +
      v.nodes.slice(0, 5).map((n) => '    ' + n.target.join(' ') + ' ' + (n.failureSummary || '').replace(/\n/g, ' ')).join('\n'));
    throw new Error(`accessibility problems on ${label}:\n` + lines.join('\n'));
  }
  return result;
}

// Calls tarn's API from inside the page; gives { status, data }.
export function apiFrom(page, method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const init = { method: m, headers: { 'X-Tarn': '1' }, credentials: 'same-origin' };
    if (b !== null) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(b);
    }
    const res = await fetch(u, init);
    const text = await res.text();
    let data = {};
    try {
      data = text ? JSON.parse(text) : {};
    } catch (e) {
      data = { text };
    }
    return { status: res.status, data };
  }, [method, url, body === undefined ? null : body]);
}

// Creates a page through the API and gives its JSON.
export async function makePage(page, title, body = '', parent = '') {
  const r = await apiFrom(page, 'POST', '/api/notes', { title, body, parent });
  if (r.status !== 201) throw new Error('could not create ' + title + ': ' + JSON.stringify(r));
  return r.data;
}

// Waits until the editor's status reads text.
export function waitStatus(p, text, timeout = 10000) {
  return p.waitForFunction((want) => {
    const el = document.querySelector('.page-actions > [role="status"]');
    return !!el && el.textContent === want;
  }, text, { timeout });
}

// Opens a page's route and switches the editor to Edit, with the caret at the end of the text.
export async function openEdit(p, stack, hash) {
  // Going to another fragment of the same document keeps the view on screen until its editors
  // are saved: wait for it to be replaced, so that Edit is pressed in the page asked for.
  const from = new URL(p.url());
  const to = new URL(stack.base + '/' + hash);
  const sameDoc = from.origin === to.origin && from.pathname === to.pathname &&
    from.search === to.search && from.hash !== to.hash;
  const old = sameDoc ? await p.evaluateHandle(() => document.querySelector('.main')?.firstElementChild ?? null) : null;
  await p.goto(to.href);
  if (old) {
    await p.waitForFunction((el) => !el || !el.isConnected, old);
    await old.dispose();
  }
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  const box = p.locator('textarea.write.big');
  await box.focus();
  await box.press('Control+End');
  return box;
}

// Presses one of the page's actions: its button in the actions row, or the item of the row's
// "More" menu where the row is too narrow for the buttons. The row must be drawn.
export async function pageAction(p, name) {
  const row = p.locator('.page-actions');
  const more = row.getByRole('button', { name: 'More', exact: true });
  if (await more.isVisible()) {
    await more.click();
    await p.getByRole('menu', { name: 'More' }).getByRole('menuitem', { name, exact: true }).click();
  } else {
    await row.getByRole('button', { name, exact: true }).click();
  }
}

// Retries a check of the page until it holds. The page answers an action in its own time (a
// handler of hashchange, a reply from the server), so a check read once straight after the
// action sees the page before or after it by chance; this one waits for the state it asserts.
export async function expectSoon(check, { timeout = 10000 } = {}) {
  const end = Date.now() + timeout;
  for (let pause = 20; ; pause = Math.min(pause * 2, 250)) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() >= end) {
        e.message = `still failing after ${timeout} ms: ${e.message}`;
        throw e;
      }
    }
    await sleep(pause);
  }
}

// Waits until every animation and transition of the page that ends has ended (a spinner that
// turns for ever does not hold it up).
export function settled(page, timeout = 10000) {
  return page.waitForFunction(() => document.getAnimations().every((a) =>
    a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity), null, { timeout });
}

// Waits until every API call the page made has had its reply handled: a view that is still
// loading draws its lists again when the replies come, and a button focused before that is gone.
export function callsDone(page) {
  return page.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
}

// Registers the hooks that start the stack and the browser before a file's tests and stop both
// after them, and gives the helpers its tests open pages with.
export function useStack(options = {}) {
  const prefix = options.user || 'person';
  const every = options.allow || [];
  const stack = {};
  const t = {};
  let browser = null;
  let people = 0;
  const open = (o = {}) => openPage(browser, stack, { ...o, allow: [...every, ...(o.allow || [])] });
  const fresh = async (o = {}) => {
    const page = await open(o);
    const user = o.user || prefix + ++people;
    await signIn(page.page, stack, user, o);
    return Object.assign(page, { user });
  };
  const reload = async (p) => {
    await p.reload();
    await p.locator('.shell .sidebar').waitFor();
  };
  before(async () => {
    Object.assign(stack, await startStack(options.stack));
    browser = await launchBrowser();
    if (options.signedIn) {
      const { user, ...pageOptions } = typeof options.signedIn === 'string' ? { user: options.signedIn } : options.signedIn;
      Object.assign(t, await open(pageOptions));
      await signIn(t.page, stack, user);
    }
    if (options.setup) await options.setup(t.page);
  });
  after(async () => {
    try {
      if (t.close) await t.close();
    } finally {
      await browser?.close();
      if (stack.stop) await stack.stop();
    }
  });
  return { stack, open, fresh, reload, t };
}
