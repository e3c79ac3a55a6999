// Snapshots of the data folder, on copies of the committed version-1 notebook: one taken by the
// serving process while pages are being written restores to a server that shows every page,
// version, attachment and token acknowledged before it began; tarn verify finds a flipped byte
// and files that do not open with the key; tarn restore refuses a notebook a server has open and
// keeps what it replaces.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { cpSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';

import { freePort } from './http-client.mjs';
import { asPerson, command, cookie, folder, makeToken, serve, setUp, stop, tarnBin, tearDown, withToken } from './fixture-servers.mjs';

// Runs tarn with args in the folder; its exit status and output.
function tarn(dir, args, env = {}) {
  return command(args, { cwd: dir, env: { PATH: process.env.PATH, TZ: 'UTC', ...env } });
}

// The one snapshot under folder.
function onlySnapshot(dir) {
  const names = readdirSync(dir).filter((n) => !n.startsWith('.'));
  assert.equal(names.length, 1, names.join(' '));
  return join(dir, names[0]);
}

async function upload(server, name, text) {
  const res = await fetch(`${server.base}/api/files`, {
    method: 'POST',
    headers: { Cookie: cookie, 'X-Tarn': '1', 'X-Tarn-Name': name, 'Content-Type': 'text/plain' },
    body: text,
  });
  assert.equal(res.status, 201);
  return res.json();
}

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  setUp('backup');
});

after(tearDown);

test('a snapshot taken while pages are written restores all that was acknowledged before it, and verify finds damage', { timeout: 120000 }, async () => {
  const dir = folder();
  const a = await serve(dir);
  const token = await makeToken(a, 'script');
  const file = await upload(a, 'notes.txt', 'the attachment');
  const acked = [];
  for (let i = 0; i < 5; i++) {
    const { status, data } = await asPerson(a, 'POST', '/api/notes', { title: `Before ${i}`, body: `![f](${file.url}) text ${i}` });
    assert.equal(status, 201);
    acked.push(data);
  }
  // A second save keeps the first text as a version.
  const first = acked[0];
  const saved = await asPerson(a, 'PUT', `/api/notes/${first.id}`, { body: 'the newer text', base: first.updated, keep: true });
  assert.equal(saved.status, 200);
  const versions = (await asPerson(a, 'GET', `/api/notes/${first.id}/history`)).data.versions;
  assert.ok(versions.length >= 1);

  // Pages keep being written while the snapshot is taken; what they are does not matter, only
  // that the snapshot holds together with them going on.
  let writing = true;
  const load = (async () => {
    for (let i = 0; writing && i < 400; i++) {
      await asPerson(a, 'POST', '/api/notes', { title: `During ${i}`, body: 'x' });
    }
  })();
  const taken = await tarn(dir, ['backup', '-to', 'snapshots']);
  writing = false;
  await load;
  assert.equal(taken.status, 0, taken.err);
  assert.match(taken.out, /^snapshot .*snapshots\/\d{8}T\d{6}Z: \d+ files, [\d.]+ MiB, 0 of them links to the previous snapshot, [\d.]+ MiB copied, in [\d.]+ s\n$/);
  assert.match(a.log, /backup: snapshot /, 'the serving process took it');
  await stop(a);
  const snap = onlySnapshot(join(dir, 'snapshots'));

  const whole = await tarn(dir, ['verify', snap]);
  assert.equal(whole.status, 0, whole.err);
  assert.match(whole.out, /^the snapshot .* is whole: \d+ files match its manifest, and \d+ sealed files of 1 notebooks open with the key\n$/);

  // Restored into another copy of the notebook: everything acknowledged before is there.
  const other = folder();
  const put = await tarn(other, ['restore', snap]);
  assert.equal(put.status, 0, put.err);
  assert.match(put.out, /^restored the notebook in data\/users\/[0-9a-f]{32}; the one it replaced is in data\/replaced\/\d{8}T\d{6}Z\/users\/[0-9a-f]{32}\n$/);
  const b = await serve(other);
  for (const n of acked.slice(1)) {
    const got = await asPerson(b, 'GET', `/api/notes/${n.id}`);
    assert.equal(got.status, 200, n.title);
    assert.equal(got.data.body ?? got.data.note?.body, n.body);
  }
  const newer = await asPerson(b, 'GET', `/api/notes/${first.id}`);
  assert.equal(newer.data.body ?? newer.data.note?.body, 'the newer text');
  assert.deepEqual((await asPerson(b, 'GET', `/api/notes/${first.id}/history`)).data.versions.map((v) => v.time), versions.map((v) => v.time));
  const back = await fetch(`${b.base}/api/files/${file.id}`, { headers: { Cookie: cookie } });
  assert.equal(back.status, 200);
  assert.equal(await back.text(), 'the attachment');
  assert.equal(await withToken(b, token.token), 200);
  await stop(b);

  // One byte flipped in a copy of the snapshot (its files are links that others share).
  const copy = join(dir, 'damaged-copy');
  cpSync(snap, copy, { recursive: true });
  const user = readdirSync(join(copy, 'users'))[0];
  const page = `users/${user}/notes/${acked[1].id}.md`;
  const bytes = readFileSync(join(copy, page));
  bytes[bytes.length - 3] ^= 1;
  writeFileSync(join(copy, page), bytes);
  const flipped = await tarn(dir, ['verify', copy]);
  assert.equal(flipped.status, 1);
  assert.match(flipped.out, new RegExp(`damaged: ${page}: its content differs from the manifest's SHA-256\n`));
  assert.match(flipped.err, /^tarn: the snapshot .* has 1 damaged files \(listed above\)\n$/);

  // Another key opens none of the sealed files, though every byte matches the manifest.
  const wrong = await tarn(dir, ['verify', snap], { TARN_KEY: 'x'.repeat(43) });
  assert.equal(wrong.status, 1);
  assert.doesNotMatch(wrong.out, /damaged:/);
  assert.match(wrong.out, new RegExp(`does not open: users/${user}/person`));
});

test('restore refuses a notebook a server has open, and puts one person back', { timeout: 90000 }, async () => {
  const dir = folder();
  let a = await serve(dir);
  const kept = await asPerson(a, 'POST', '/api/notes', { title: 'Kept in the snapshot' });
  assert.equal(kept.status, 201);
  await stop(a);
  const taken = await tarn(dir, ['backup', '-to', 'snapshots']);
  assert.equal(taken.status, 0, taken.err);
  const snap = onlySnapshot(join(dir, 'snapshots'));

  a = await serve(dir);
  const later = await asPerson(a, 'POST', '/api/notes', { title: 'Written after the snapshot' });
  assert.equal(later.status, 201);
  const refused = await tarn(dir, ['restore', snap]);
  assert.equal(refused.status, 1);
  assert.match(refused.err, /^tarn: the notebook in data\/users\/[0-9a-f]{32} is open on a Tarn server; stop that server .* nothing was restored\n$/);
  assert.equal((await asPerson(a, 'GET', `/api/notes/${later.data.id}`)).status, 200, 'nothing changed');
  await stop(a);

  const nobody = await tarn(dir, ['restore', snap, '-person', 'bob@example.com']);
  assert.equal(nobody.status, 1);
  const put = await tarn(dir, ['restore', snap, '-person', 'ann@example.com']);
  assert.equal(put.status, 0, put.err);
  a = await serve(dir);
  assert.equal((await asPerson(a, 'GET', `/api/notes/${kept.data.id}`)).status, 200);
  assert.equal((await asPerson(a, 'GET', `/api/notes/${later.data.id}`)).status, 404, 'the snapshot\'s moment');
  await stop(a);
});

// Reads the metrics until a series has the value wanted (the last snapshot's are set as it
// ends), for at most 20 s; gives the text last read.
async function metricsOnce(port, line) {
  const wanted = new RegExp(`^${line}$`, 'm');
  let text = '';
  for (let end = Date.now() + 20000; Date.now() < end && !wanted.test(text);) {
    text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
    if (!wanted.test(text)) await new Promise((r) => setTimeout(r, 50));
  }
  return text;
}

test('with backup_dir the server makes a snapshot when none is recent, measures it, and logs one that fails', { timeout: 60000 }, async () => {
  const dir = folder();
  const settings = JSON.parse(readFileSync(join(dir, 'tarn.json'), 'utf8'));
  const metrics = await freePort();
  writeFileSync(join(dir, 'tarn.json'), JSON.stringify({ ...settings, backup_dir: 'kept', backup_keep: '7d', metrics_listen: `127.0.0.1:${metrics}` }), { mode: 0o600 });
  const a = await serve(dir);
  const text = await metricsOnce(metrics, 'tarn_backup_last_success 1');
  assert.match(text, /^tarn_backup_last_success 1$/m);
  assert.match(text, /^tarn_backup_last_bytes [1-9]/m);
  assert.match(a.log, /backup: snapshot \S*kept\/\d{8}T\d{6}Z: \d+ files/);
  await stop(a);
  const whole = await tarn(dir, ['verify', onlySnapshot(join(dir, 'kept'))]);
  assert.equal(whole.status, 0, whole.err);
  // Nobody visited this server, so nothing says yet whose key the notebook's files are sealed
  // with: verify says so rather than calling them damaged.
  assert.match(whole.out, /^not opened: users\/[0-9a-f]{32}: no person file says whose notebook it is yet/m);

  // A backup folder that cannot be made: the failure is logged and measured, the snapshot there
  // before is left as it was.
  writeFileSync(join(dir, 'not-a-folder'), '');
  writeFileSync(join(dir, 'tarn.json'), JSON.stringify({ ...settings, backup_dir: 'not-a-folder/kept', metrics_listen: `127.0.0.1:${metrics}` }), { mode: 0o600 });
  const b = await serve(dir);
  assert.match(await metricsOnce(metrics, 'tarn_backup_last_success 0'), /^tarn_backup_last_success 0$/m);
  assert.match(b.log, /backup: the snapshot into \S*not-a-folder\/kept failed: /);
  await stop(b);
  assert.equal((await tarn(dir, ['verify', onlySnapshot(join(dir, 'kept'))])).status, 0);
});

test('a notebook another server holds is taken from the snapshot before, and a whole restore puts back the data folder\'s own files too', { timeout: 90000 }, async () => {
  const dir = folder();
  let a = await serve(dir);
  const before = await makeToken(a, 'before');
  await stop(a);
  writeFileSync(join(dir, 'data/https'), '{"since": 1}\n', { mode: 0o600 });
  const first = await tarn(dir, ['backup', '-to', 'snapshots']);
  assert.equal(first.status, 0, first.err);
  const snap1 = onlySnapshot(join(dir, 'snapshots'));

  // A second server on the folder, whose control socket this machine does not reach.
  a = await serve(dir);
  const later = await asPerson(a, 'POST', '/api/notes', { title: 'Written while held' });
  assert.equal(later.status, 201);
  renameSync(join(dir, 'data/control'), join(dir, 'control-elsewhere'));
  const taken = await tarn(dir, ['backup', '-to', 'snapshots']);
  assert.equal(taken.status, 0, taken.err);
  const name1 = basename(snap1);
  assert.match(taken.out, new RegExp(`\nheld elsewhere: users/[0-9a-f]{32}: open on another Tarn server, which does not answer here: its files are those of the snapshot ${name1}\n$`));
  const snap2 = join(dir, 'snapshots', readdirSync(join(dir, 'snapshots')).filter((n) => !n.startsWith('.') && n !== name1)[0]);
  const user = readdirSync(join(snap1, 'users')).find((n) => n !== 'tokens' && !n.includes('.'));
  const page = `users/${user}/notes/${readdirSync(join(snap1, 'users', user, 'notes'))[0]}`;
  assert.equal(statSync(join(snap2, page)).ino, statSync(join(snap1, page)).ino, 'a link to the copy before');
  const checked = await tarn(dir, ['verify', snap2]);
  assert.equal(checked.status, 0, checked.err);
  assert.match(checked.out, new RegExp(`^held elsewhere: users/${user}: .* the snapshot ${name1}$`, 'm'));

  const after = await makeToken(a, 'after');
  writeFileSync(join(dir, 'data/https'), '{"since": 2}\n', { mode: 0o600 });
  const refused = await tarn(dir, ['restore', snap2]);
  assert.equal(refused.status, 1);
  assert.match(refused.err, /nothing was restored\n$/);
  await stop(a);

  const put = await tarn(dir, ['restore', snap2]);
  assert.equal(put.status, 0, put.err);
  assert.match(put.out, new RegExp(`^restored the notebook in data/users/${user}; .* \\(as the snapshot ${name1} had it: another Tarn server had it open at this one\\)$`, 'm'));
  const aside = put.out.match(/^restored data\/https; the one it replaced is in (data\/replaced\/\d{8}T\d{6}Z\/https)$/m);
  assert.ok(aside, put.out);
  assert.equal(readFileSync(join(dir, 'data/https'), 'utf8'), '{"since": 1}\n');
  assert.equal(readFileSync(join(dir, aside[1]), 'utf8'), '{"since": 2}\n', 'kept aside');
  a = await serve(dir);
  assert.equal(await withToken(a, before.token), 200);
  assert.equal(await withToken(a, after.token), 401, 'the tokens are the snapshot\'s');
  assert.equal((await asPerson(a, 'GET', `/api/notes/${later.data.id}`)).status, 404);
  await stop(a);

  // A server that has no notebook open still has the data folder's own files read: a whole
  // restore waits until it stops.
  a = await serve(dir);
  const running = await tarn(dir, ['restore', snap1]);
  assert.equal(running.status, 1);
  assert.match(running.err, /^tarn: a Tarn server runs on data; stop it and restore again .*nothing was restored\n$/);
  assert.equal(readFileSync(join(dir, 'data/https'), 'utf8'), '{"since": 1}\n');
  assert.equal(readdirSync(join(dir, 'data/replaced')).length, 1, 'nothing more set aside');
  await stop(a);
});
