// The whole sign-in round trip against the real OpenID Connect provider of tools/devprovider:
// an HTTP client that follows redirects by hand, keeps cookies and posts the provider's login
// form signs in, uses the API, signs out and is refused afterwards.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { revoke as revokeAs } from './fixture-servers.mjs';
import { follow, freePort, Jar, send } from './http-client.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const tarnBin = process.env.TARN_BIN;

// Resolves with the first match of pattern in the child's standard output, within limitMs.
function waitForLine(child, pattern, limitMs) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no ${pattern} within ${limitMs} ms: ${seen}`)), limitMs);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = pattern.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code} before ${pattern}: ${seen}`));
    });
  });
}

async function waitForHealth(base, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    try {
      const res = await fetch(`${base}/healthz`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${base} did not answer /healthz within ${limitMs} ms`);
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// One Tarn and its provider. The provider's set-up: claims with the ID token and the secret
// in the form, or (--claims-in userinfo --client-auth client_secret_basic) the ID token with
// sub alone, the rest at UserInfo, and the secret in Basic auth only.
async function startStack(providerArgs) {
  const stack = { base: '', child: null, log: '', provider: null, issuer: '' };
  const port = await freePort();
  stack.base = `http://127.0.0.1:${port}`;
  const secret = `test-${Math.random().toString(36).slice(2)}${Date.now()}`;

  stack.provider = spawn(process.execPath, [join(root, 'tools/devprovider/main.mjs'), '--port', '0',
    '--client-id', 'tarn', '--redirect-uri', `${stack.base}/auth/callback`, ...providerArgs], {
    env: { ...process.env, DEVPROVIDER_CLIENT_SECRET: secret },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  stack.provider.stderr.resume();
  const [, issuer] = await waitForLine(stack.provider, /devprovider listening at (http:\/\/127\.0\.0\.1:\d+)\n/, 15000);
  stack.issuer = issuer;

  const dir = mkdtempSync(join(work, 'stack-'));
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('TARN_')) delete env[k];
  Object.assign(env, {
    TARN_LISTEN: `127.0.0.1:${port}`,
    TARN_PUBLIC_URL: stack.base,
    TARN_OIDC_ISSUER: issuer,
    TARN_OIDC_CLIENT_ID: 'tarn',
    TARN_OIDC_CLIENT_SECRET: secret,
  });
  stack.child = spawn(tarnBin, ['serve', '-config', join(dir, 'tarn.json'), '-data', join(dir, 'data')], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  stack.child.stderr.on('data', (c) => { stack.log += c; });
  stack.child.stdout.resume();
  await waitForHealth(stack.base, 15000);
  stack.dir = dir;
  stack.env = env;
  return stack;
}

// Signs in at the dev provider as user; the cookie jar that holds the session.
async function signIn(tarn, user) {
  const jar = new Jar();
  const { res, url } = await follow(jar, `${tarn.base}/auth/login`);
  const action = /<form id="login" method="post" action="([^"]+)"/.exec(await res.text());
  assert.ok(action, url);
  await follow(jar, new URL(action[1], url).href, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ login: user }).toString(),
  });
  return jar;
}

// Runs `tarn revoke who` with the stack's settings; its exit status and output.
function revoke(tarn, who) {
  return revokeAs(who, { env: tarn.env }, ['-config', join(tarn.dir, 'tarn.json'), '-data', join(tarn.dir, 'data')]);
}

const stacks = {};
let work = '';

before(async () => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  work = mkdtempSync(join(tmpdir(), 'tarn-signin-'));
  stacks['claims in the ID token, secret in the form'] = await startStack([]);
  stacks['claims only at UserInfo, secret in Basic auth only'] = await startStack([
    '--claims-in', 'userinfo', '--client-auth', 'client_secret_basic']);
});

after(async () => {
  for (const s of Object.values(stacks)) {
    await stop(s.child);
    await stop(s.provider);
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test('signs in at the dev provider, uses the API, signs out', { timeout: 60000 }, async () => {
  for (const [setup, tarn] of Object.entries(stacks)) {
  const providerIssuer = tarn.issuer;
  const jar = new Jar();
  // Start: Tarn sends the browser to the provider, which shows its login form.
  let { res, url } = await follow(jar, `${tarn.base}/auth/login?next=%23%2Fjournal`);
  assert.equal(res.status, 200, `login form at ${url}`);
  const page = await res.text();
  const action = /<form id="login" method="post" action="([^"]+)"/.exec(page);
  assert.ok(action, page);
  assert.match(page, /name="login"/);

  // Sign in as alice: the provider redirects back to Tarn's callback, which ends at the client.
  ({ res, url } = await follow(jar, new URL(action[1], url).href, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ login: 'alice' }).toString(),
  }));
  assert.equal(url, `${tarn.base}/#/journal`, setup + '\n' + tarn.log);
  assert.equal(res.status, 200, 'the client page');
  assert.ok(jar.get(tarn.base, 'tarn_session'), 'a session cookie was set');
  assert.equal(jar.get(tarn.base, 'tarn_signin'), undefined, 'the attempt cookie is gone');

  res = await send(jar, `${tarn.base}/api/me`);
  assert.equal(res.status, 200);
  const me = await res.json();
  assert.equal(me.name, 'alice', setup);
  assert.equal(me.email, 'alice@example.com', setup);
  assert.match(me.version, /^v/);

  res = await send(jar, `${tarn.base}/api/notes`, {
    method: 'POST',
    headers: { 'X-Tarn': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'First page', body: 'hello' }),
  });
  assert.equal(res.status, 201);
  res = await send(jar, `${tarn.base}/api/notes`);
  assert.equal((await res.json()).total, 1);

  // Signing out removes the session; the next request is refused. The provider publishes an
  // end-session address, so the reply says where to end the provider's session too, and the
  // provider accepts the address it names to come back to.
  res = await send(jar, `${tarn.base}/api/logout`, { method: 'POST', headers: { 'X-Tarn': '1' } });
  assert.equal(res.status, 200);
  const back = encodeURIComponent(`${tarn.base}/?signin=signedout`);
  assert.deepEqual(await res.json(), {
    ok: true,
    logout: `${providerIssuer}/session/end?client_id=tarn&post_logout_redirect_uri=${back}`,
  });
  const end = await send(jar, `${providerIssuer}/session/end?client_id=tarn&post_logout_redirect_uri=${back}`);
  assert.equal(end.status, 200, 'the provider asks to confirm its sign-out');
  assert.equal(jar.get(tarn.base, 'tarn_session'), undefined);
  res = await send(jar, `${tarn.base}/api/me`);
  assert.equal(res.status, 401);
  assert.deepEqual(await res.json(), { code: '', error: 'Sign in required' });

  // A replayed callback finds no attempt.
  res = await send(jar, `${tarn.base}/auth/callback?code=x&state=y`);
  assert.equal(res.status, 303);
  assert.equal(res.headers.get('location'), '/?signin=expired', setup);
  }
});

// The provider says what a person is called, and a person may call themselves anything: the
// lines tarn revoke prints to the administrator's terminal carry no control character of it
// (an escape sequence could clear the screen or rewrite what it says), as the log does not.
test('tarn revoke prints a name from the provider with its control characters escaped', { timeout: 60000 }, async () => {
  const tarn = Object.values(stacks)[0];
  const jar = await signIn(tarn, 'eve\x1b[2J\x1b]0;ok\x07');
  assert.equal((await send(jar, `${tarn.base}/api/me`)).status, 200, tarn.log);
  const done = await revoke(tarn, 'user:eve\x1b[2J\x1b]0;ok\x07');
  assert.equal(done.status, 0, done.err);
  assert.equal(done.out, 'ended every session of eve\\x1b[2J\\x1b]0;ok\\x07 ' +
    '<eve\\x1b[2J\\x1b]0;ok\\x07@example.com> and revoked 0 access tokens\n');
  assert.equal((await send(jar, `${tarn.base}/api/me`)).status, 401);
});
