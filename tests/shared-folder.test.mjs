// Two `tarn serve` processes on one data folder (the committed version-1 notebook and its
// session cookie): each notebook belongs to the server holding its lock, and so do its access
// tokens and signed-out sessions. Tokens made on both servers all open the notebook, and a
// token revoked, or "Sign out everywhere", on the server that holds the notebook is obeyed by
// the one that held it before.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { freePort } from './http-client.mjs';

const fixture = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'v1');
const tarnBin = process.env.TARN_BIN;
const cookie = `tarn_session=${readFileSync(join(fixture, 'session-cookie.txt'), 'utf8').trim()}`;

const running = new Set();
let work = '';

// Starts `tarn serve` on the folder; resolves once it answers /healthz.
async function serve(dir) {
  const port = await freePort();
  const env = { PATH: process.env.PATH, TZ: 'UTC' };
  const child = spawn(tarnBin, ['serve', '-listen', `127.0.0.1:${port}`], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  const server = { base: `http://127.0.0.1:${port}`, child, log: '' };
  child.stderr.on('data', (c) => { server.log += c; });
  running.add(server);
  for (let end = Date.now() + 20000; Date.now() < end;) {
    try {
      if ((await fetch(`${server.base}/healthz`)).ok) return server;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`tarn did not answer /healthz: ${server.log}`);
}

function stop(server) {
  running.delete(server);
  const { child } = server;
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// One request with the session cookie; the status and the JSON answer.
async function asPerson(server, method, path, body) {
  const headers = { Cookie: cookie, 'X-Tarn': '1' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(`${server.base}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, data: await res.json() };
}

async function withToken(server, token, method = 'GET', path = '/api/pages', body) {
  const res = await fetch(`${server.base}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  await res.arrayBuffer();
  return res.status;
}

// Calls ask until it answers something else than 503 (a server that was refused the notebook
// tries it again after a pause), for at most 20 s; gives that answer.
async function onceFree(ask) {
  let got;
  for (let end = Date.now() + 20000; Date.now() < end;) {
    got = await ask();
    if ((got.status ?? got) !== 503) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  return got;
}

async function makeToken(server, name) {
  const { status, data } = await onceFree(() => asPerson(server, 'POST', '/api/tokens', { name, scope: 'read-write', expires_days: 0 }));
  assert.equal(status, 201, JSON.stringify(data));
  return data;
}

// A fresh copy of the committed notebook and its settings.
function folder() {
  const dir = mkdtempSync(join(work, 'data-'));
  cpSync(join(fixture, 'data'), join(dir, 'data'), { recursive: true });
  cpSync(join(fixture, 'tarn.json'), join(dir, 'tarn.json'));
  return dir;
}

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  work = mkdtempSync(join(tmpdir(), 'tarn-shared-'));
});

after(async () => {
  for (const s of [...running]) await stop(s);
  if (work) rmSync(work, { recursive: true, force: true });
});

test('tokens made on two servers of one folder all open the notebook', { timeout: 90000 }, async () => {
  const dir = folder();
  const a = await serve(dir);
  const b = await serve(dir);
  const first = await makeToken(a, 'made on A');
  // B is asked while A holds the notebook: it answers 503 and keeps nothing it could act on.
  assert.equal(await withToken(b, first.token), 503);
  const second = await makeToken(a, 'made on A too');
  await stop(a);
  const third = await makeToken(b, 'made on B');
  for (const t of [first, second, third]) assert.equal(await withToken(b, t.token), 200, t.name);
  await stop(b);
  // After both have stopped, a third server knows every token.
  const c = await serve(dir);
  for (const t of [first, second, third]) assert.equal(await withToken(c, t.token), 200, t.name);
  const { data } = await asPerson(c, 'GET', '/api/tokens');
  assert.deepEqual(data.tokens.map((t) => t.name), ['made on A', 'made on A too', 'made on B']);
  await stop(c);
});

test('a token revoked on the server holding the notebook is refused by the one that held it before', { timeout: 90000 }, async () => {
  const dir = folder();
  const a = await serve(dir);
  const token = await makeToken(a, 'script');
  assert.equal(await withToken(a, token.token), 200);
  await stop(a);
  // B takes the notebook over and revokes the token; A, started again, held it before.
  const b = await serve(dir);
  const again = await serve(dir);
  assert.equal(await withToken(b, token.token), 200);
  assert.equal(await withToken(again, token.token), 503, 'B holds the notebook');
  const { status } = await asPerson(b, 'DELETE', `/api/tokens/${token.id}`);
  assert.equal(status, 200);
  await stop(b);
  const got = await onceFree(() => withToken(again, token.token, 'POST', '/api/notes', { title: 'Written with a revoked token' }));
  assert.equal(got, 401, again.log);
  const pages = await asPerson(again, 'GET', '/api/pages');
  assert.equal(pages.status, 200);
  assert.ok(!JSON.stringify(pages.data).includes('Written with a revoked token'));
  await stop(again);
});

test('"Sign out everywhere" on the server holding the notebook is obeyed by the one that held it before', { timeout: 90000 }, async () => {
  const dir = folder();
  const a = await serve(dir);
  const b = await serve(dir);
  assert.equal((await asPerson(a, 'GET', '/api/pages')).status, 200);
  // B is asked while A holds the notebook, then A signs the person out everywhere and stops.
  assert.equal((await asPerson(b, 'GET', '/api/pages')).status, 503);
  const out = await asPerson(a, 'POST', '/api/logout', { everywhere: true });
  assert.equal(out.status, 200, JSON.stringify(out.data));
  await stop(a);
  const got = await onceFree(() => asPerson(b, 'POST', '/api/notes', { title: 'Written after signing out' }));
  assert.equal(got.status, 401, b.log);
  await stop(b);
});
