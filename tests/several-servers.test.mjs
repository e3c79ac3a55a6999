// Three `tarn serve` on one data folder behind nginx, which sends each person to one of them by
// the tarn_route cookie or the notebook part of an access token (`hash ... consistent`), with
// 50 people writing through it, each with an event stream open: one server is killed with SIGKILL and its people are served by
// the others within 5 s; it comes back and another is taken out of the proxy, whose notebooks
// are handed over as the others ask for them; then all three restart in turn. No acknowledged
// write is lost, no request fails beyond the client's own retries, and each notebook's lock
// belongs to the one server that says it holds it.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { nginxConf } from './fixture-servers.mjs';
import { freePort } from './http-client.mjs';

const tarnBin = process.env.TARN_BIN;
const nginxBin = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));
const PEOPLE = 50;
// The client tries a failed save again after a pause (5 s in the browser); a shorter one here
// keeps the test short.
const RETRY_MS = 250;
const PAUSE_MS = 100; // between one person's writes
const issuer = 'http://127.0.0.1:9/';
const secret = 'c2V2ZXJhbC1zZXJ2ZXJzLXRlc3Qtc2VjcmV0LTEyMzQ';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let work = '';
const children = new Set();
let nginx = null; // the proxy's master process

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  assert.ok(nginxBin, 'nginx is installed (scripts/install-deps installs nginx-light)');
  work = mkdtempSync(join(tmpdir(), 'tarn-several-'));
});

after(async () => {
  // nginx's master stops its workers on SIGTERM; a killed master would leave them running.
  for (const c of [...children]) await end(c, c === nginx ? 'SIGTERM' : 'SIGKILL');
  if (work) rmSync(work, { recursive: true, force: true });
});

// Stops a child process this test started, by its id, and waits for it.
function end(child, signal = 'SIGTERM') {
  children.delete(child);
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill(signal);
  });
}

// Waits up to ms for check() to give something truthy; gives it, or throws with what.
async function until(what, ms, check) {
  for (const end = Date.now() + ms; Date.now() < end;) {
    const got = await check();
    if (got) return got;
    await sleep(50);
  }
  throw new Error(`waited ${ms} ms for ${what}`);
}

async function answers(url) {
  try {
    return (await fetch(url)).ok;
  } catch {
    return false;
  }
}

// One Tarn server of the three: its port, its metrics port, and its logs by start.
function makeServer(name, port, metrics) {
  const s = { name, port, metrics, child: null, logs: [] };
  s.start = async () => {
    const env = { PATH: process.env.PATH, TZ: 'UTC', TARN_METRICS_LISTEN: `127.0.0.1:${metrics}` };
    s.child = spawn(tarnBin, ['serve', '-listen', `127.0.0.1:${port}`], { cwd: work, env, stdio: ['ignore', 'ignore', 'pipe'] });
    children.add(s.child);
    const log = { pid: s.child.pid, text: '' };
    s.logs.push(log);
    s.child.stderr.on('data', (c) => { log.text += c; });
    await until(`${name} to answer`, 20000, () => answers(`http://127.0.0.1:${port}/readyz`));
  };
  s.stop = (signal) => end(s.child, signal);
  s.scrape = async () => {
    const text = await (await fetch(`http://127.0.0.1:${metrics}/metrics`)).text();
    const value = (series) => Number((text.match(new RegExp(`^${series} (\\S+)$`, 'm')) || [])[1]);
    return { open: value('tarn_notebooks_open'), handed: value('tarn_notebooks_handed_over_total') };
  };
  return s;
}

// nginx in front, routing by the cookie or the token's notebook part; reload() writes the list
// of servers again and waits until the new one answers.
function makeProxy(port) {
  const dir = join(work, 'nginx');
  mkdirSync(dir, { recursive: true });
  const p = { port, generation: 0, child: null };
  const conf = (servers) => nginxConf(dir, {
    connections: 1024,
    http: `
  map $http_authorization $tarn_token_route {
    "~^[Bb]earer +tarn_([0-9a-f]+)_" $1;
    default "";
  }
  map $cookie_tarn_route$tarn_token_route $tarn_key {
    "" $request_id;
    default $cookie_tarn_route$tarn_token_route;
  }
  upstream tarn {
    hash $tarn_key consistent;
${servers.map((s) => `    server 127.0.0.1:${s.port} max_fails=1 fail_timeout=1s;`).join('\n')}
  }
  server {
    listen 127.0.0.1:${port};
    location = /proxy-generation { return 200 "${p.generation}"; }
    location / {
      proxy_pass http://tarn;
      proxy_set_header Host $http_host;
      proxy_next_upstream error timeout;
      proxy_connect_timeout 1s;
    }
  }`,
  });
  const generation = async () => {
    try {
      return await (await fetch(`http://127.0.0.1:${port}/proxy-generation`)).text();
    } catch {
      return '';
    }
  };
  p.start = async (servers) => {
    writeFileSync(join(dir, 'nginx.conf'), conf(servers));
    p.child = spawn(nginxBin, ['-p', dir, '-c', join(dir, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'pipe'] });
    nginx = p.child;
    children.add(p.child);
    let said = '';
    p.child.stderr.on('data', (c) => { said += c; });
    await until('nginx to answer', 10000, async () => {
      assert.equal(p.child.exitCode, null, `nginx stopped: ${said}`);
      return (await generation()) === '0';
    });
  };
  p.reload = async (servers) => {
    p.generation++;
    writeFileSync(join(dir, 'nginx.conf'), conf(servers));
    p.child.kill('SIGHUP');
    await until(`nginx to load generation ${p.generation}`, 10000, async () => (await generation()) === String(p.generation));
  };
  return p;
}

// A session cookie for a person, sealed as the server seals it, and the person's routing key:
// the first 16 bytes of SHA-256 over issuer, "|" and subject, in hex.
function person(i) {
  const sub = `person-${i}`;
  const record = { s: sub, n: `Person ${i}`, e: `person${i}@example.com`, u: sub, x: Math.floor(Date.now() / 1000) + 3600 };
  const payload = Buffer.from(JSON.stringify(record)).toString('base64url');
  const tag = createHmac('sha256', secret).update(`session|${payload}`).digest('hex');
  const route = createHash('sha256').update(`${issuer}|${sub}`).digest('hex').slice(0, 32);
  return { i, sub, route, cookie: `tarn_session=${payload}.${tag}; tarn_route=${route}`, acked: 0, events: [], failures: [], streams: 0 };
}

// One request through the proxy as the person: with the session cookie, or with the token
// alone once the person has one. Network errors come back as status 0.
async function ask(proxy, who, method, path, body, key) {
  const headers = who.token ? { Authorization: `Bearer ${who.token}` } : { Cookie: who.cookie, 'X-Tarn': '1' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (key) headers['Idempotency-Key'] = key;
  try {
    const res = await fetch(`http://127.0.0.1:${proxy.port}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(15000) });
    const text = await res.text();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {
      // nginx's own error pages
    }
    return { status: res.status, data };
  } catch (err) {
    return { status: 0, data: { error: String(err) } };
  }
}

// Sends one request as the client does: a failure without an answer or a 5xx is tried again
// with the same request key until it is answered, for at most 30 s; anything else ends it.
async function send(proxy, who, method, path, body, key) {
  for (const end = Date.now() + 30000; ;) {
    const r = await ask(proxy, who, method, path, body, key);
    if (r.status !== 0 && r.status < 500) return r;
    who.failures.push({ at: Date.now(), status: r.status, error: r.data?.error });
    if (Date.now() > end) return r;
    await sleep(RETRY_MS);
  }
}

// One person writing: each write adds a line to the person's page; a write counts once
// answered 200, when its time is kept.
async function write(proxy, who, running) {
  while (running.on) {
    const n = who.acked + 1;
    const body = who.body ? `${who.body}\nline ${n}` : `line ${n}`;
    const r = await send(proxy, who, 'PUT', `/api/notes/${who.id}`, { body, base: who.updated }, `p${who.i}-w${n}`);
    assert.equal(r.status, 200, `person ${who.i}, write ${n}: ${JSON.stringify(r.data)}`);
    who.acked = n;
    who.body = body;
    who.updated = r.data.updated;
    who.events.push(Date.now());
    await sleep(PAUSE_MS);
  }
}

// One person's event stream, kept open as the client keeps it: opened again 2 s after it ends
// (the retry the server gives), until the test stops. A stream holds no notebook in place: when
// its notebook is handed over the stream ends, and it opens again wherever the proxy sends it.
async function listen(proxy, who, running) {
  while (running.on) {
    who.listening = new AbortController();
    const headers = who.token ? { Authorization: `Bearer ${who.token}` } : { Cookie: who.cookie };
    try {
      const res = await fetch(`http://127.0.0.1:${proxy.port}/api/events`, { headers, signal: who.listening.signal });
      if (res.ok) who.streams++;
      for await (const chunk of res.body) {
        if (!running.on) break;
      }
    } catch {
      // cut off: a server stopped or killed, or the test ending
    }
    if (running.on) await sleep(2000);
  }
}

// The notebooks' lock files by inode, and the process holding each lock (from /proc/locks).
function locks() {
  const byInode = new Map();
  const users = join(work, 'data', 'users');
  for (const key of readdirSync(users)) {
    const file = join(users, key, 'lock');
    if (existsSync(file)) byInode.set(statSync(file).ino, key);
  }
  const holders = new Map(); // notebook -> [pid]
  for (const line of readFileSync('/proc/locks', 'utf8').split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f[1] !== 'POSIX' || !f[5]) continue;
    const key = byInode.get(Number(f[5].split(':')[2]));
    if (key) holders.set(key, [...(holders.get(key) || []), Number(f[4])]);
  }
  return holders;
}

test('three servers behind nginx: a server killed, one brought back, one taken out, a rolling restart', { timeout: 120000 }, async (t) => {
  const [proxyPort, ...ports] = await Promise.all(Array.from({ length: 7 }, () => freePort()));
  writeFileSync(join(work, 'tarn.json'), JSON.stringify({
    listen: '127.0.0.1:8490',
    data_dir: join(work, 'data'),
    public_url: `http://127.0.0.1:${proxyPort}`,
    oidc: { issuer, client_id: 'tarn', client_secret: 'several-servers' },
    secret,
    key: 'a2V5LW9mLXRoZS1zZXZlcmFsLXNlcnZlcnMtdGVzdC0x',
  }), { mode: 0o600 });
  const servers = [0, 1, 2].map((i) => makeServer(`server ${i}`, ports[i], ports[3 + i]));
  await Promise.all(servers.map((s) => s.start()));
  const proxy = makeProxy(proxyPort);
  await proxy.start(servers);

  // Everyone makes a page; every other person then works with an access token alone.
  const people = Array.from({ length: PEOPLE }, (_, i) => person(i));
  await Promise.all(people.map(async (who) => {
    const made = await send(proxy, who, 'POST', '/api/notes', { title: `Log of ${who.sub}`, body: '' }, `p${who.i}-make`);
    assert.equal(made.status, 201, JSON.stringify(made.data));
    Object.assign(who, { id: made.data.id, updated: made.data.updated, body: '' });
    if (who.i % 2) {
      const t = await send(proxy, who, 'POST', '/api/tokens', { name: 'writer', scope: 'read-write', expires_days: 0 });
      assert.equal(t.status, 201, JSON.stringify(t.data));
      assert.ok(t.data.token.startsWith(`tarn_${who.route}_`), t.data.token);
      who.token = t.data.token;
    }
  }));
  const running = { on: true };
  const writers = Promise.all(people.map((who) => write(proxy, who, running)));
  const listeners = Promise.all(people.map((who) => listen(proxy, who, running)));
  const stop = async () => {
    running.on = false;
    for (const who of people) who.listening?.abort();
    await Promise.all([writers, listeners]);
  };
  // Waits until every person has had a write acknowledged after the time since.
  const allServedAfter = (what, since, ms) => until(what, ms, () => people.every((p) => p.events.some((t) => t > since)));

  try {
    await allServedAfter('the first writes', Date.now(), 10000);
    await until('every person to listen for changes', 10000, () => people.every((p) => p.streams > 0));
    // Each server holds some of the notebooks.
    for (const s of servers) assert.ok((await s.scrape()).open > 0, `${s.name} holds notebooks`);

    // Killed: its people are served by the others within 5 s.
    const killedAt = Date.now();
    await servers[0].stop('SIGKILL');
    await allServedAfter('everyone after the kill', killedAt, 10000);
    const slowest = Math.max(...people.map((p) => p.events.find((t) => t > killedAt) - killedAt));
    assert.ok(slowest < 5000, `the slowest person waited ${slowest} ms after the kill`);
    t.diagnostic(`after the kill everyone was served again within ${slowest} ms`);

    // Brought back: its people return to it, their notebooks handed over by the others.
    await servers[0].start();
    await until('server 0 to hold notebooks again', 20000, async () => (await servers[0].scrape()).open > 0);

    // Server 1 taken out of the proxy: the others ask for its notebooks, and it hands every
    // one over.
    await proxy.reload([servers[0], servers[2]]);
    const outAt = Date.now();
    await until('server 1 to hand over every notebook', 20000, async () => (await servers[1].scrape()).open === 0);
    assert.ok((await servers[1].scrape()).handed > 0, 'server 1 handed notebooks over');
    await allServedAfter('everyone after server 1 left the proxy', outAt, 10000);

    // Back in the proxy, then each server restarted in turn.
    await proxy.reload(servers);
    for (const s of servers) {
      await s.stop('SIGTERM');
      await s.start();
      await allServedAfter(`everyone after ${s.name} restarted`, Date.now(), 20000);
    }
  } finally {
    await stop();
  }

  // Nothing acknowledged is lost: every page holds each line its person was told was saved.
  for (const who of people) {
    const r = await send(proxy, who, 'GET', `/api/notes/${who.id}`);
    assert.equal(r.status, 200, JSON.stringify(r.data));
    const want = Array.from({ length: who.acked }, (_, k) => `line ${k + 1}`).join('\n');
    assert.equal(r.data.body, want, `person ${who.i}`);
  }
  // Failures were only those the client tries again (no answer, a 5xx); none was refused.
  const failures = people.flatMap((p) => p.failures);
  assert.ok(failures.every((f) => f.status === 0 || f.status >= 500), JSON.stringify(failures.slice(0, 5)));

  // Each lock is held by one running server, and each server holds as many locks as notebooks
  // it says it has open; every hand-over in its log is counted in its metrics.
  const pids = new Map(servers.map((s) => [s.child.pid, s]));
  const settled = await until('the servers to agree with the locks', 15000, async () => {
    const held = locks();
    const counts = await Promise.all(servers.map((s) => s.scrape()));
    const mine = servers.map((s) => [...held.values()].filter((h) => h.includes(s.child.pid)).length);
    const ok = [...held.values()].every((h) => h.length === 1 && pids.has(h[0])) &&
      servers.every((s, i) => counts[i].open === mine[i]);
    return ok && { held, counts };
  });
  assert.ok(settled.held.size > 0);
  for (const s of servers) {
    const log = s.logs.at(-1).text;
    const handed = (log.match(/ handed over the notebook in /g) || []).length;
    assert.equal((await s.scrape()).handed, handed, `${s.name}: ${log}`);
    for (const l of s.logs) assert.doesNotMatch(l.text, /could not|panic|sanitizer/i, `${s.name}: ${l.text}`);
  }
  const handed = await Promise.all(servers.map(async (s) => (await s.scrape()).handed));
  t.diagnostic(`${people.reduce((n, p) => n + p.acked, 0)} writes acknowledged, ${failures.length} tries failed and were tried again, ${people.reduce((n, p) => n + p.streams, 0)} event streams opened, notebooks handed over by the servers since their last start: ${handed.join(', ')}`);
  await end(proxy.child, 'SIGQUIT');
  for (const s of servers) await s.stop('SIGTERM');
});
