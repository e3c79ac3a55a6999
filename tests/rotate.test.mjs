// tarn rotate-key on copies of the committed version-1 notebook: the data key is sealed under the
// new key and no page is rewritten; killed (SIGKILL, which strace delivers as the n-th rename of
// a file into place begins) at every step, the notebook afterwards opens with the old key or the
// new one, never neither (every sealed file of a snapshot of it opens under tarn verify), and the
// command run again finishes so that it opens with the new key alone; with old_key_file it opens
// whatever the step; a running server makes the command refuse.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { asPerson, command, folder, serve, setUp, stop, tarnBin, tearDown } from './fixture-servers.mjs';

const oldKey = JSON.parse(readFileSync(new URL('./fixtures/v1/tarn.json', import.meta.url), 'utf8')).key;
const newKey = 'n'.repeat(43);

function env(more = {}) {
  return { PATH: process.env.PATH, TZ: 'UTC', ...more };
}
// LeakSanitizer cannot run under ptrace, for a sanitized build.
const tracedEnv = env({ ASAN_OPTIONS: 'detect_leaks=0' });

// A copy of the committed notebook that a server has opened once for its person (so that the
// person file says whose key its files are sealed with), with the new key's file beside it.
let base = '';
async function withNewKey() {
  if (!base) {
    base = folder();
    const s = await serve(base);
    assert.equal((await asPerson(s, 'GET', '/api/me')).status, 200);
    await stop(s);
  }
  const dir = folder();
  rmSync(dir, { recursive: true });
  cpSync(base, dir, { recursive: true });
  writeFileSync(join(dir, 'new.key'), `${newKey}\n`, { mode: 0o600 });
  return dir;
}

// Whether every sealed file of the notebook opens with these keys: a snapshot of the folder,
// checked by tarn verify.
let snapshots = 0;
async function opensWith(dir, key, old) {
  const more = old ? { TARN_KEY: key, TARN_OLD_KEY_FILE: old } : { TARN_KEY: key };
  const to = `snapshot-${++snapshots}`;
  const taken = await command(['backup', '-to', to], { cwd: dir, env: env() });
  assert.equal(taken.status, 0, taken.err);
  const [name] = readdirSync(join(dir, to));
  const checked = await command(['verify', join(to, name)], { cwd: dir, env: env(more) });
  assert.doesNotMatch(checked.out, /not opened/);
  return checked.status === 0;
}

// Every page file as it is, to show that a rotation rewrites none.
function pages(dir) {
  const users = join(dir, 'data', 'users');
  const [user] = readdirSync(users);
  const notes = join(users, user, 'notes');
  return Object.fromEntries(readdirSync(notes).map((n) => [n, readFileSync(join(notes, n)).toString('hex')]));
}

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  setUp('rotate');
});

after(tearDown);

test('a rotation killed at every step leaves the notebook opening with the old key or the new, and finishes when run again', { timeout: 180000 }, async () => {
  // The steps, counted on a rotation that runs through: each flush and each rename of a file
  // into place, by system call (strace counts each call's invocations on their own).
  const whole = await withNewKey();
  const before = pages(whole);
  const calls = 'fsync,fdatasync,rename,renameat,renameat2';
  const traced = spawnSync('strace', ['-f', '-qq', '-o', join(whole, 'trace'), '-e', `trace=${calls}`, tarnBin, 'rotate-key', '-new', 'new.key'], { cwd: whole, env: tracedEnv, encoding: 'utf8' });
  assert.equal(traced.status, 0, traced.stderr);
  assert.match(traced.stdout, /^sealed the data keys of 1 notebooks under the new key \(0 were already\)\nnow make new\.key the key .* the old key can go/);
  const steps = [];
  const seen = new Map();
  for (const line of readFileSync(join(whole, 'trace'), 'utf8').split('\n')) {
    const m = /^\d+ +(\w+)\(.*= 0$/.exec(line);
    if (!m) continue;
    seen.set(m[1], (seen.get(m[1]) ?? 0) + 1);
    steps.push([m[1], seen.get(m[1])]);
  }
  assert.ok(steps.some(([name]) => name.startsWith('rename')), `no rename among ${steps.join(' ')}`);
  assert.deepEqual(pages(whole), before, 'no page file is rewritten');
  assert.equal(await opensWith(whole, newKey), true);
  assert.equal(await opensWith(whole, oldKey), false);

  for (const [name, n] of steps) {
    const dir = await withNewKey();
    const killed = spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', '-e', `trace=${name}`, '-e', `inject=${name}:signal=KILL:when=${n}`, tarnBin, 'rotate-key', '-new', 'new.key'], { cwd: dir, env: tracedEnv, encoding: 'utf8' });
    assert.notEqual(killed.status, 0, `killed at ${name} ${n}`);
    const withOld = await opensWith(dir, oldKey);
    const withNew = await opensWith(dir, newKey);
    assert.ok(withOld !== withNew, `after a kill at ${name} ${n}: opens with the old key ${withOld}, with the new ${withNew}`);
    // Given both keys, as a server takes them, it opens whatever the step.
    writeFileSync(join(dir, 'old.key'), `${oldKey}\n`, { mode: 0o600 });
    assert.equal(await opensWith(dir, newKey, 'old.key'), true, `both keys after ${name} ${n}`);

    const again = await command(['rotate-key', '-new', 'new.key'], { cwd: dir, env: env() });
    assert.equal(again.status, 0, again.err);
    assert.equal(await opensWith(dir, newKey), true, `finished after a kill at ${name} ${n}`);
    assert.equal(await opensWith(dir, oldKey), false);
    assert.deepEqual(pages(dir), before);
  }
});

test('rotate-key refuses while a server runs on the data folder', { timeout: 60000 }, async () => {
  const dir = await withNewKey();
  const s = await serve(dir);
  const refused = await command(['rotate-key', '-new', 'new.key'], { cwd: dir, env: env() });
  assert.equal(refused.status, 1);
  assert.equal(refused.err, 'tarn: a Tarn server is running on data; stop it, then run tarn rotate-key again\n');
  await stop(s);
  assert.equal(await opensWith(dir, oldKey), true, 'nothing changed');
});
