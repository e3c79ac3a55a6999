// `tarn revoke` from the server's command line, on copies of the committed version-1 notebook:
// it asks the serving process, which ends the person's sessions and tokens at once; with no
// server answering it does the same itself; and a notebook another server has open is refused
// with a message saying so.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { asPerson, folder, makeToken, revoke as revokeAs, serve, setUp, stop, tarnBin, tearDown, withToken } from './fixture-servers.mjs';

// Runs `tarn revoke who` in the folder; its exit status and output.
function revoke(dir, who) {
  return revokeAs(who, { cwd: dir, env: { PATH: process.env.PATH, TZ: 'UTC' } });
}

const ann = 'Ann Example <ann@example.com>';

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  setUp('revoke');
});

after(tearDown);

test('tarn revoke asks the serving process, and the sessions and tokens end at once', { timeout: 90000 }, async () => {
  const dir = folder();
  const a = await serve(dir);
  const token = await makeToken(a, 'script');
  assert.equal((await asPerson(a, 'GET', '/api/me')).status, 200);

  const nobody = await revoke(dir, 'bob@example.com');
  assert.equal(nobody.status, 1, nobody.err);
  assert.equal(nobody.err, 'tarn: nobody found by "bob@example.com": name someone who has used Tarn by their e-mail address, user name or subject (email:, user: or sub: before it says which)\n');

  for (const who of ['ann@example.com', 'user:ann', 'fixture-subject']) {
    const done = await revoke(dir, who);
    assert.equal(done.status, 0, done.err);
    assert.equal(done.out, `ended every session of ${ann} and revoked ${who === 'ann@example.com' ? 1 : 0} access tokens\n`);
    assert.equal((await asPerson(a, 'GET', '/api/me')).status, 401, who);
    assert.equal(await withToken(a, token.token), 401, who);
  }
  assert.match(a.log, /revoke: ended every session of Ann Example <ann@example.com> \(fixture-subject\) and revoked 1 access tokens/);
  await stop(a);
});

test('with no server answering, tarn revoke ends them itself, and refuses a notebook another server has open', { timeout: 90000 }, async () => {
  const dir = folder();
  // A server that met the person before, and has stopped.
  let a = await serve(dir);
  const token = await makeToken(a, 'script');
  await stop(a);
  const done = await revoke(dir, 'ann@example.com');
  assert.equal(done.status, 0, done.err);
  assert.equal(done.out, `ended every session of ${ann} and revoked 1 access tokens\n`);
  a = await serve(dir);
  assert.equal((await asPerson(a, 'GET', '/api/me')).status, 401);
  assert.equal(await withToken(a, token.token), 401);
  await stop(a);

  // Two servers: the first answers tarn revoke, the second has the notebook open.
  const shared = folder();
  const first = await serve(shared);
  const second = await serve(shared);
  const kept = await makeToken(second, 'kept');
  const refused = await revoke(shared, 'ann@example.com');
  assert.equal(refused.status, 1, refused.err);
  assert.equal(refused.err, `tarn: the notebook of ${ann} is open on another Tarn server, which does not answer here; run tarn revoke on that server's machine, or again once it has closed the notebook\n`);
  assert.equal(await withToken(second, kept.token), 200, 'nothing changed');
  await stop(first);
  await stop(second);
});
