// Tarn as an installed app: the manifest and its icons, the browser bars' colours, and the
// service worker that keeps the client's files: it installs, keeps nothing personal, shows its
// own screen when the server is gone, and gives way to a new build of the client.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, signIn, makePage, shot, axeCheck } from './harness.mjs';

const { stack, open } = useStack();

// The surface colours of the two themes, as the style sheet's tokens define them: the colour of
// the bar at the top of the app, which the browser's own bar should match.
const SURFACE = { light: '#ffffff', dark: '#1b1b19' };
const OFFLINE = [/net::ERR_CONNECTION_REFUSED/, /Failed to load resource/, /Failed to fetch/];

// Reads a PNG's width and height from its header.
function pngSize(bytes) {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  assert.deepEqual([...bytes.subarray(0, 8)], sig, 'a PNG signature');
  assert.equal(Buffer.from(bytes.subarray(12, 16)).toString('latin1'), 'IHDR');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return `${view.getUint32(16)}x${view.getUint32(20)}`;
}

// Gives the worker's build and the files it keeps, from the server's /sw.js.
async function workerConstants() {
  const text = await (await fetch(stack.base + '/sw.js')).text();
  const build = /^const BUILD = "([0-9a-f]{32})";$/m.exec(text);
  const files = /^const FILES = (\[.*\]);$/m.exec(text);
  assert.ok(build && files, 'the worker starts with its constants:\n' + text.slice(0, 200));
  return { build: build[1], files: JSON.parse(files[1]) };
}

// Gives what the page's origin holds in its caches: { name: [paths] }.
function cached(page) {
  return page.evaluate(async () => {
    const out = {};
    for (const name of await caches.keys()) {
      const c = await caches.open(name);
      out[name] = (await c.keys()).map((r) => new URL(r.url).pathname + new URL(r.url).search).sort();
    }
    return out;
  });
}

// Waits until the page is served by an active service worker.
async function controlled(page) {
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 10000 });
}

test('the manifest names Tarn and starts it at Home, standalone; its icons load at their sizes; Chromium finds it installable', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'mona');
  const manifest = p.locator('link[rel="manifest"]');
  await manifest.waitFor({ state: 'attached' });
  const href = await manifest.evaluate((l) => l.href);
  const res = await fetch(href);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/manifest+json');
  const m = await res.json();
  assert.equal(m.name, 'Tarn');
  assert.equal(m.short_name, 'Tarn');
  assert.equal(m.display, 'standalone');
  assert.equal(new URL(m.start_url, href).href, stack.base + '/', 'starts at Home');
  assert.equal(new URL(m.scope, href).href, stack.base + '/');
  assert.match(m.theme_color, /^#[0-9a-f]{6}$/);
  assert.match(m.background_color, /^#[0-9a-f]{6}$/);

  // Each icon as declared: its type, and a PNG's size in its own header.
  const want = new Set(['192x192 any', '512x512 any', '512x512 maskable']);
  for (const icon of m.icons) {
    const url = new URL(icon.src, href).href;
    const r = await fetch(url);
    assert.equal(r.status, 200, url);
    assert.equal(r.headers.get('content-type'), icon.type, url);
    const bytes = new Uint8Array(await r.arrayBuffer());
    if (icon.type === 'image/png') {
      assert.equal(pngSize(bytes), icon.sizes, url);
    } else {
      assert.equal(icon.type, 'image/svg+xml');
      assert.match(Buffer.from(bytes).toString('utf8'), /^<svg [^>]*viewBox='0 0 512 512'/, url);
    }
    for (const purpose of (icon.purpose || 'any').split(' ')) want.delete(icon.sizes + ' ' + purpose);
  }
  assert.deepEqual([...want], [], 'the usual sizes are all there');

  // The page's own icons: the favicon and the home-screen icon of phones that ignore manifests.
  const apple = await p.locator('link[rel="apple-touch-icon"]').evaluate((l) => l.href);
  const appleRes = await fetch(apple);
  assert.equal(appleRes.headers.get('content-type'), 'image/png');
  assert.equal(pngSize(new Uint8Array(await appleRes.arrayBuffer())), '180x180');
  // The favicon is the same drawing, written into the page so that a start needs no request for it.
  const favicon = await p.locator('link[rel="icon"]').evaluate((l) => l.getAttribute('href'));
  const prefix = 'data:image/svg+xml,';
  assert.ok(favicon.startsWith(prefix), favicon.slice(0, 40));
  const drawing = await (await fetch(stack.base + '/icon.svg')).text();
  assert.equal(decodeURIComponent(favicon.slice(prefix.length)), drawing.trim());

  // A maskable icon fills its square to the edge (the phone cuts its own shape out of it), as
  // does the touch icon; the others leave their rounded corners clear.
  const corners = await p.evaluate(async (urls) => {
    const out = {};
    for (const url of urls) {
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
      const mid = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
      out[url] = { corner: a, rgb: [r, gr, b], middle: mid[3] };
    }
    return out;
  }, [...m.icons.filter((i) => i.type === 'image/png').map((i) => new URL(i.src, href).href), apple]);
  for (const icon of m.icons.filter((i) => i.type === 'image/png')) {
    const got = corners[new URL(icon.src, href).href];
    assert.equal(got.corner, icon.purpose === 'maskable' ? 255 : 0, icon.src + ' corner');
    assert.equal(got.middle, 255, icon.src + ' middle');
  }
  assert.equal(corners[apple].corner, 255, 'the touch icon is opaque');
  assert.deepEqual(corners[apple].rgb, [0x1f, 0x5c, 0x5c], 'in the brand\'s teal');

  // Chromium's own reading: the manifest parses without errors, and nothing stands in the way
  // of installing but the test profile's being a private one.
  await controlled(p);
  const cdp = await p.context().newCDPSession(p);
  const read = await cdp.send('Page.getAppManifest');
  assert.deepEqual(read.errors, [], 'the manifest parses cleanly');
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  const blocking = installabilityErrors.map((e) => e.errorId).filter((id) => id !== 'in-incognito');
  assert.deepEqual(blocking, [], 'installable');
  await t.close();
});

test('the browser bars take the surface colour of the theme on show, also against the system', async () => {
  // The tags the page starts with, before any script, name each system theme's colour.
  const html = await (await fetch(stack.base + '/')).text();
  const tags = [...html.matchAll(/<meta name="theme-color" content="([^"]+)" media="\(prefers-color-scheme: (\w+)\)">/g)];
  assert.deepEqual(Object.fromEntries(tags.map((x) => [x[2], x[1]])), SURFACE);

  for (const scheme of ['light', 'dark']) {
    const t = await open({ colorScheme: scheme });
    const p = t.page;
    await signIn(p, stack, 'nils');
    const bars = () => p.evaluate(() => [...document.querySelectorAll('meta[name="theme-color"]')].map((m) => m.content));
    await expectSoon(async () => assert.deepEqual(await bars(), [SURFACE[scheme], SURFACE[scheme]], scheme));
    // Choosing the other theme than the system's recolours the bars.
    const other = scheme === 'light' ? 'dark' : 'light';
    await p.getByRole('button', { name: 'Switch theme' }).first().click();
    await p.waitForFunction((want) => document.documentElement.dataset.theme === want, other);
    assert.deepEqual(await bars(), [SURFACE[other], SURFACE[other]], scheme + ' switched');
    await t.close();
  }
});

test('the worker keeps the client\'s files only; with the server gone Tarn shows its own screen, and Retry recovers', async () => {
  const t = await open({ allow: OFFLINE });
  const p = t.page;
  await signIn(p, stack, 'olga');
  await controlled(p);
  const secret = 'the words only Olga may read';
  const note = await makePage(p, 'Private plans', secret);
  await p.goto(stack.base + '/#/p/' + note.id);
  await p.locator('.md').getByText(secret).waitFor();

  // One cache, this build's, holding exactly the client's files: no page, no API reply.
  const { build, files } = await workerConstants();
  const kept = await cached(p);
  assert.deepEqual(Object.keys(kept), ['tarn-' + build]);
  assert.deepEqual(kept['tarn-' + build], [...files].sort());
  for (const f of ['/', '/main.js', '/style.css', '/manifest.webmanifest', '/icon-192.png']) {
    assert.ok(files.includes(f), f + ' is kept');
  }
  const personal = await p.evaluate(async (words) => {
    const hits = [];
    for (const name of await caches.keys()) {
      const c = await caches.open(name);
      for (const req of await c.keys()) {
        const text = await (await c.match(req)).text();
        if (text.includes(words) || text.includes('Private plans')) hits.push(req.url);
      }
    }
    return hits;
  }, secret);
  assert.deepEqual(personal, [], 'no page text is kept');

  // The server stops; a new start of the app comes from the kept files and says what is wrong.
  await stack.stopTarn();
  let q;
  try {
    q = await t.context.newPage();
    await q.goto(stack.base + '/#/p/' + note.id);
    await q.getByRole('heading', { name: 'Cannot reach Tarn' }).waitFor();
    assert.equal(await q.title(), 'Cannot reach Tarn');
    assert.equal(await q.locator('.md').count(), 0, 'no page text is shown');
    await shot(q, 'offline-light-1280');
    await axeCheck(q, 'the offline screen');
    await q.setViewportSize({ width: 390, height: 800 });
    await q.emulateMedia({ colorScheme: 'dark' });
    await q.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await shot(q, 'offline-dark-390');
    await axeCheck(q, 'the offline screen, dark');
    await q.getByRole('button', { name: 'Retry' }).click();
    await q.getByText('Still no answer from the server.').waitFor();
  } finally {
    await stack.startTarn();
  }
  // Back: Retry opens the page the address names, still signed in.
  await q.getByRole('button', { name: 'Retry' }).click();
  await q.locator('.md').getByText(secret).waitFor();
  assert.equal(await q.getByRole('heading', { name: 'Cannot reach Tarn' }).count(), 0);

  // A start while the device has no connection: the same screen, and the connection's return
  // starts again by itself.
  await t.context.setOffline(true);
  try {
    await q.reload();
    await q.getByRole('heading', { name: 'Cannot reach Tarn' }).waitFor();
  } finally {
    await t.context.setOffline(false);
  }
  await q.locator('.md').getByText(secret).waitFor();
  await t.close();
});

test('with the worker in place, sign-out, sign-in and the API go to the network; the client\'s files come from the worker', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'rita');
  await controlled(p);
  const seen = [];
  p.on('response', (r) => {
    const u = new URL(r.url());
    if (u.origin === stack.base) seen.push({ path: u.pathname, worker: r.fromServiceWorker(), status: r.status() });
  });
  await p.reload();
  await p.locator('.shell #view').waitFor({ state: 'attached' });
  await p.locator('.sidebar').getByRole('button', { name: 'Sign out', exact: true }).click();
  await p.getByRole('link', { name: 'Continue with Authentik' }).waitFor();
  // Signed out, the app's own start still comes from the worker and asks to sign in.
  await p.reload();
  await p.getByRole('link', { name: 'Continue with Authentik' }).click();
  await p.waitForURL((u) => u.href.startsWith(stack.issuer));
  await p.getByLabel('User name').fill('rita');
  await p.getByRole('button', { name: 'Sign in' }).click();
  await p.waitForURL((u) => u.href.startsWith(stack.base));
  await p.locator('.shell #view').waitFor({ state: 'attached' });

  const network = seen.filter((r) => r.path.startsWith('/api/') || r.path.startsWith('/auth/'));
  assert.deepEqual(network.filter((r) => r.worker), [], 'no API reply or sign-in route from the worker');
  for (const want of ['/api/me', '/api/logout', '/auth/login', '/auth/callback']) {
    assert.ok(network.some((r) => r.path === want), want + ' was asked for');
  }
  assert.ok(network.some((r) => r.path === '/api/me' && r.status === 401), 'the signed-out start heard 401');
  const files = seen.filter((r) => !network.includes(r));
  assert.ok(files.length >= 4, 'the client\'s files were loaded');
  assert.deepEqual(files.filter((r) => !r.worker).map((r) => r.path), [], 'every client file came from the worker');
  await t.close();
});

test('a new build of the client replaces the kept one: found at a start, running from the next, or at once on Reload', async () => {
  const t = await open();
  // The stream of changes comes back while the server restarts, which the browser reports.
  t.allow(/ERR_CONNECTION_REFUSED/);
  let p = t.page;
  await signIn(p, stack, 'piet');
  await controlled(p);
  const first = await workerConstants();
  await p.waitForFunction((n) => caches.has(n), 'tarn-' + first.build);

  // Marks a build's kept style sheet, so that a page can tell the kept copy from the server's.
  const MARK = '/* the kept copy */';
  const mark = (page, build) => page.evaluate(async ({ n, m }) => {
    const c = await caches.open(n);
    const r = await c.match('/style.css');
    await c.put('/style.css', new Response((await r.text()) + m, { headers: r.headers }));
  }, { n: 'tarn-' + build, m: MARK });
  const marked = async (page) => (await page.evaluate(() => fetch('/style.css').then((r) => r.text()))).endsWith(MARK);
  const started = (page) => page.locator('.shell #view').waitFor({ state: 'attached' });
  const notice = (page) => page.locator('.toast', { hasText: 'A new version of Tarn is ready.' });
  const newBuild = async (stamp) => {
    await stack.stopTarn();
    await stack.startTarn({ TARN_CLIENT_STAMP: stamp });
    return workerConstants();
  };

  // The same build: a new start runs from the kept copy, and there is nothing to announce.
  await mark(p, first.build);
  await p.reload();
  await started(p);
  assert.ok(await marked(p), 'the same build starts from the kept copy');
  assert.deepEqual(Object.keys(await cached(p)), ['tarn-' + first.build]);

  // A new build on the server: the start that finds it runs the kept build at once, fetches the
  // new one beside it and says so.
  const second = await newBuild('the second build');
  assert.notEqual(second.build, first.build);
  assert.deepEqual(second.files, first.files);
  await p.reload();
  await started(p);
  await notice(p).waitFor();
  assert.ok(await marked(p), 'this start still runs the kept build');
  await p.waitForFunction((n) => caches.has(n), 'tarn-' + second.build, { timeout: 10000 });

  // The next start, with no Tarn window open, runs the new build and drops the old copy. The
  // window closed goes in its own time (a loaded machine tears it down after close() returns):
  // the new build waits until it is gone.
  await p.close();
  await expectSoon(async () => {
    const workers = t.context.serviceWorkers();
    assert.ok(workers.length > 0, 'a worker runs');
    assert.equal(await workers[workers.length - 1].evaluate(() =>
      self.registration.waiting === null && self.registration.active !== null), true, 'the new build no longer waits');
  });
  p = await t.context.newPage();
  await p.goto(stack.base + '/');
  await started(p);
  assert.equal(await marked(p), false, 'the new build\'s style sheet');
  assert.deepEqual(Object.keys(await cached(p)), ['tarn-' + second.build]);
  assert.equal(await notice(p).count(), 0, 'nothing waits');

  // A window open when a third build arrives moves to it at once on Reload.
  await mark(p, second.build);
  const third = await newBuild('the third build');
  await p.reload();
  await started(p);
  assert.ok(await marked(p));
  await Promise.all([p.waitForEvent('load'), notice(p).getByRole('button', { name: 'Reload' }).click()]);
  await started(p);
  assert.equal(await marked(p), false, 'Reload runs the third build');
  assert.deepEqual(Object.keys(await cached(p)), ['tarn-' + third.build]);
  await t.close();
});
