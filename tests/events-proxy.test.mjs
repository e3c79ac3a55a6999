// The notebook's event stream through nginx on loopback, set up as a reverse proxy usually is
// (buffering left on; Tarn also sends X-Accel-Buffering: no): each change arrives as it is made,
// a stream that comes back with Last-Event-ID gets what it missed, and "Sign out everywhere"
// ends the stream.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { nginxConf, stop } from './fixture-servers.mjs';
import { freePort } from './http-client.mjs';

const tarnBin = process.env.TARN_BIN;
const nginxBin = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));
const secret = 'ZXZlbnRzLXRocm91Z2gtbmdpbngtdGVzdC1zZWNyZXQtMTIz';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let work = '';
const children = new Set();

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  assert.ok(nginxBin, 'nginx is installed (scripts/install-deps installs nginx-light)');
  work = mkdtempSync(join(tmpdir(), 'tarn-events-'));
});

after(async () => {
  for (const c of [...children]) await end(c);
  if (work) rmSync(work, { recursive: true, force: true });
});

// Stops a child process this test started, by its id, and waits for it.
function end(child) {
  children.delete(child);
  return stop({ child });
}

function started(bin, args, opts) {
  const child = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  children.add(child);
  child.log = '';
  child.stderr.on('data', (c) => { child.log += c; });
  return child;
}

async function until(what, ms, check) {
  for (const stop = Date.now() + ms; Date.now() < stop;) {
    if (await check().catch(() => false)) return;
    await sleep(50);
  }
  throw new Error(`waited ${ms} ms for ${what}`);
}

// A stream's reader: next(pattern) waits up to 10 s for text matching pattern and gives the
// match; ended() waits for the stream to end.
function reader(res) {
  const r = res.body.getReader();
  const dec = new TextDecoder();
  let text = '';
  let done = false;
  // One read at a time: a wait that gives up leaves its read to the next wait.
  let pending = null;
  const more = async (ms) => {
    if (!pending) {
      pending = r.read().then((got) => got, () => ({ done: true }));
    }
    const got = await Promise.race([pending, sleep(ms).then(() => null)]);
    if (!got) return;
    pending = null;
    if (got.done) done = true;
    else text += dec.decode(got.value, { stream: true });
  };
  return {
    async next(pattern) {
      for (const stop = Date.now() + 10000; Date.now() < stop && !done;) {
        const m = text.match(pattern);
        if (m) {
          text = text.slice(m.index + m[0].length);
          return m;
        }
        await more(stop - Date.now());
      }
      const m = text.match(pattern);
      if (m) return m;
      throw new Error(`no ${pattern} in ${JSON.stringify(text)}`);
    },
    async ended() {
      for (const stop = Date.now() + 10000; Date.now() < stop && !done;) await more(stop - Date.now());
      return done;
    },
    cancel: () => r.cancel().catch(() => {}),
  };
}

test('the event stream through nginx: changes as they come, Last-Event-ID, ended by signing out everywhere', { timeout: 60000 }, async () => {
  const [tarnPort, proxyPort] = await Promise.all([freePort(), freePort()]);
  const issuer = 'http://127.0.0.1:9/';
  writeFileSync(join(work, 'tarn.json'), JSON.stringify({
    listen: `127.0.0.1:${tarnPort}`,
    data_dir: join(work, 'data'),
    public_url: `http://127.0.0.1:${proxyPort}`,
    oidc: { issuer, client_id: 'tarn', client_secret: 'events' },
    secret,
    key: 'a2V5LW9mLXRoZS1ldmVudHMtdGhyb3VnaC1uZ2lueC0x',
  }), { mode: 0o600 });
  const tarn = started(tarnBin, ['serve', '-config', join(work, 'tarn.json')], { env: { PATH: process.env.PATH, TZ: 'UTC' } });
  await until('tarn to answer', 20000, async () => (await fetch(`http://127.0.0.1:${tarnPort}/readyz`)).ok);

  const dir = join(work, 'nginx');
  mkdirSync(dir, { recursive: true });
  // As a reverse proxy is usually set up: buffering left on, HTTP/1.1 to the server.
  writeFileSync(join(dir, 'nginx.conf'), nginxConf(dir, {
    http: `
  server {
    listen 127.0.0.1:${proxyPort};
    location / {
      proxy_pass http://127.0.0.1:${tarnPort};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
    }
  }`,
  }));
  const proxy = started(nginxBin, ['-p', dir, '-c', join(dir, 'nginx.conf')], {});
  await until('nginx to answer', 10000, async () => (await fetch(`http://127.0.0.1:${proxyPort}/healthz`)).ok);

  const record = { s: 'erin', n: 'Erin', e: 'erin@example.com', u: 'erin', x: Math.floor(Date.now() / 1000) + 3600 };
  const payload = Buffer.from(JSON.stringify(record)).toString('base64url');
  const cookie = `tarn_session=${payload}.${createHmac('sha256', secret).update(`session|${payload}`).digest('hex')}`;
  const base = `http://127.0.0.1:${proxyPort}`;
  const call = async (method, path, body) => {
    const res = await fetch(base + path, {
      method, headers: { Cookie: cookie, 'X-Tarn': '1', 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, data: await res.json() };
  };
  const open = async (lastId) => {
    const headers = { Cookie: cookie };
    if (lastId) headers['Last-Event-ID'] = lastId;
    const res = await fetch(base + '/api/events', { headers });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/event-stream; charset=utf-8');
    return reader(res);
  };

  let s = await open();
  await s.next(/id: (\d+)\nevent: hello\n/);
  const made = await call('POST', '/api/notes', { title: 'Through the proxy', body: 'x' });
  assert.equal(made.status, 201);
  // It comes at once, not when the stream ends.
  const [, seq] = await s.next(new RegExp(`id: (\\d+)\\ndata: \\{"seq":\\d+,"kind":"made","id":"${made.data.id}"`));
  s.cancel();

  // Away for a change, then back from the last number seen.
  const saved = await call('PUT', '/api/notes/' + made.data.id, { body: 'y', base: made.data.updated });
  assert.equal(saved.status, 200);
  s = await open(seq);
  const [, next] = await s.next(new RegExp(`id: (\\d+)\\ndata: \\{"seq":\\d+,"kind":"saved","id":"${made.data.id}"`));
  assert.equal(Number(next), Number(seq) + 1);

  // Signing out everywhere ends the stream (within the server's half-second look).
  assert.equal((await call('POST', '/api/logout', { everywhere: true })).status, 200);
  assert.ok(await s.ended(), 'the stream ended');
  await end(proxy);
  await end(tarn);
  assert.doesNotMatch(tarn.log, /failed/);
});
