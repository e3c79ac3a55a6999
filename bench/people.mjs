// What one server holds: BENCH_PEOPLE people (200) with a notebook of BENCH_PAGES pages (100) of
// about 1 KB each are made through the API; a fresh server on the same data then opens every
// notebook, and its resident memory before and after gives the memory of one open notebook
// and so the notebooks (people signed in and working) one GB holds; BENCH_CONNECTIONS (2000)
// idle keep-alive connections, as browsers leave them open, are measured the same way. Then
// BENCH_WRITERS people
// (64) save their own pages at once for BENCH_SECONDS (10): saves per second, p50 and p99.
//
//   TARN_BIN=build/cmd/tarn/tarn node bench/people.mjs
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.env.TARN_BIN || 'build/cmd/tarn/tarn';
const people = Number(process.env.BENCH_PEOPLE || 200);
const pages = Number(process.env.BENCH_PAGES || 100);
const writers = Math.min(people, Number(process.env.BENCH_WRITERS || 64));
const seconds = Number(process.env.BENCH_SECONDS || 10);
const connections = Number(process.env.BENCH_CONNECTIONS || 2000);
const secret = 'YmVuY2gtcGVvcGxlLXNlY3JldC0wMTIzNDU2Nzg5YWJj';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const port = await new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const dir = mkdtempSync(join(tmpdir(), 'tarn-people-'));
writeFileSync(join(dir, 'tarn.json'), JSON.stringify({
  listen: `127.0.0.1:${port}`,
  data_dir: join(dir, 'data'),
  public_url: `http://127.0.0.1:${port}`,
  oidc: { issuer: 'http://127.0.0.1:9/', client_id: 'bench', client_secret: 'bench' },
  secret,
  key: 'YmVuY2gtcGVvcGxlLWtleS0wMTIzNDU2Nzg5YWJjZGVm',
  // Every connection comes from this one address here, as from a proxy.
  max_connections_per_client: connections + 100,
  max_connections: connections + 200,
}), { mode: 0o600 });

let server = null;
let log = '';
async function start() {
  server = spawn(bin, ['serve', '-config', join(dir, 'tarn.json')], { stdio: ['ignore', 'ignore', 'pipe'] });
  server.stderr.on('data', (c) => { log += c; });
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/readyz`)).ok) return;
    } catch {
      // not yet listening
    }
    await sleep(50);
  }
  throw new Error('tarn did not start');
}
function stop() {
  return new Promise((resolve) => {
    server.once('exit', resolve);
    server.kill('SIGTERM');
  });
}
const rssMB = () => Number(readFileSync(`/proc/${server.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) / 1024;

function cookie(i) {
  const record = { s: `bench-${i}`, n: `Bench ${i}`, e: `bench${i}@example.com`, u: `bench-${i}`, x: Math.floor(Date.now() / 1000) + 86400 };
  const payload = Buffer.from(JSON.stringify(record)).toString('base64url');
  return `tarn_session=${payload}.${createHmac('sha256', secret).update(`session|${payload}`).digest('hex')}`;
}
async function ask(i, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { Cookie: cookie(i), 'X-Tarn': '1', 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}
// Runs job(k) for k below n from `width` loops at once.
async function spread(n, width, job) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < n) await job(next++);
  }));
}

const words = 'harbour lantern meadow orbit pepper quartz river saddle timber velvet willow amber beacon cinder delta ember falcon garnet hollow island'.split(' ');
const prose = (k) => Array.from({ length: 150 }, (_, w) => words[(k * 7 + w * 13) % words.length]).join(' ');

try {
  await start();
  const first = [];
  const t0 = Date.now();
  await spread(people * pages, 32, async (k) => {
    const who = k % people;
    const made = await ask(who, 'POST', '/api/notes', { title: `Page ${Math.floor(k / people)}`, body: `#tag${k % 12} ${prose(k)}\n\nSee [[Page ${k % pages}]].` });
    if (k < people) first[who] = made.id;
  });
  console.log(`made ${people} notebooks of ${pages} pages in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  await stop();

  await start();
  await sleep(500);
  const fresh = rssMB();
  await spread(people, 16, async (who) => {
    await ask(who, 'GET', '/api/pages');
  });
  await sleep(500);
  const open = rssMB();
  const each = (open - fresh) / people;
  console.log(`resident memory: ${fresh.toFixed(0)} MB fresh, ${open.toFixed(0)} MB with ${people} notebooks open: ${(each * 1024).toFixed(0)} KB each, ${Math.floor(1024 / each)} open notebooks per GB`);

  // Idle connections, each after one answered request, as a browser keeps them.
  const sockets = [];
  const one = () => new Promise((resolve, reject) => {
    const c = connect(port, '127.0.0.1', () => c.write('GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n'));
    c.once('data', () => resolve(c));
    c.once('error', reject);
    c.setTimeout(10000, () => reject(new Error('a connection was not answered')));
  });
  // In batches, as browsers arrive, rather than all at once past the listening queue.
  while (sockets.length < connections) {
    sockets.push(...(await Promise.all(Array.from({ length: Math.min(100, connections - sockets.length) }, one))));
  }
  await sleep(500);
  const held = rssMB();
  console.log(`${connections} idle connections: ${(((held - open) * 1024) / connections).toFixed(1)} KB each`);
  for (const c of sockets) c.destroy();

  const times = [];
  const end = Date.now() + seconds * 1000;
  await Promise.all(Array.from({ length: writers }, async (_, who) => {
    for (let n = 0; Date.now() < end; n++) {
      const t = process.hrtime.bigint();
      await ask(who, 'PUT', `/api/notes/${first[who]}`, { body: `${prose(n)} ${n}` });
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
  }));
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
  console.log(`saves: ${(times.length / seconds).toFixed(0)} per second from ${writers} people at once, p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, resident memory after ${rssMB().toFixed(0)} MB`);
  await stop();
} catch (err) {
  console.error(log);
  throw err;
} finally {
  if (server && server.exitCode === null) server.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
