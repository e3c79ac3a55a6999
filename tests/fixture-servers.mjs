// `tarn serve` processes on copies of the committed version-1 notebook (tests/fixtures/v1) and
// requests with its session cookie or a token, for the Node process tests. Call setUp() before
// the tests and tearDown() after them: every server started is stopped, by its own process id,
// and the copies removed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort } from './http-client.mjs';

const fixture = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'v1');
export const tarnBin = process.env.TARN_BIN;
export const cookie = `tarn_session=${readFileSync(join(fixture, 'session-cookie.txt'), 'utf8').trim()}`;

const running = new Set();
let work = '';

// Runs `tarn revoke who` with the options of spawn (cwd, env); its exit status and output.
export function revoke(who, options, args = []) {
  return command(['revoke', ...args, who], options);
}

// Runs tarn with args and the options of spawn (cwd, env) to its end, for at most 60 s; its exit
// status and output.
export function command(args, options) {
  return new Promise((resolve) => {
    const child = spawn(tarnBin, args, options);
    const got = { out: '', err: '' };
    child.stdout.on('data', (c) => { got.out += c; });
    child.stderr.on('data', (c) => { got.err += c; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, ...got });
    });
  });
}

export function setUp(name) {
  work = mkdtempSync(join(tmpdir(), `tarn-${name}-`));
}

export async function tearDown() {
  for (const s of [...running]) await stop(s);
  if (work) rmSync(work, { recursive: true, force: true });
}

// A fresh copy of the committed notebook and its settings.
export function folder() {
  const dir = mkdtempSync(join(work, 'data-'));
  cpSync(join(fixture, 'data'), join(dir, 'data'), { recursive: true });
  cpSync(join(fixture, 'tarn.json'), join(dir, 'tarn.json'));
  chmodSync(join(dir, 'tarn.json'), 0o600);
  return dir;
}

// Starts `tarn serve` on the folder, with more of the environment when given; resolves once it
// answers /healthz.
export async function serve(dir, more = {}) {
  const port = await freePort();
  const env = { PATH: process.env.PATH, TZ: 'UTC', ...more };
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

export function stop(server) {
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
export async function asPerson(server, method, path, body) {
  const headers = { Cookie: cookie, 'X-Tarn': '1' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(`${server.base}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, data: await res.json() };
}

// One request with a token; its status.
export async function withToken(server, token, method = 'GET', path = '/api/pages', body) {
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
export async function onceFree(ask) {
  let got;
  for (let end = Date.now() + 20000; Date.now() < end;) {
    got = await ask();
    if ((got.status ?? got) !== 503) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  return got;
}

// Makes a read-write token that never expires with the session cookie; its listing and token.
export async function makeToken(server, name) {
  const { status, data } = await onceFree(() => asPerson(server, 'POST', '/api/tokens', { name, scope: 'read-write', expires_days: 0 }));
  assert.equal(status, 201, JSON.stringify(data));
  return data;
}

// Gives an nginx configuration that runs in the foreground with everything under dir (its pid,
// its log, its temporary folders) and holds http, the inside of its http block.
export function nginxConf(dir, { connections = 64, http }) {
  return `
${process.getuid?.() === 0 ? 'user root;' : ''}
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections ${connections}; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${http}
}
`;
}
