// Two `tarn serve` processes on one data folder (the committed version-1 notebook and its
// session cookie): each notebook belongs to the server holding its lock, and so do its access
// tokens and signed-out sessions. Tokens made on both servers all open the notebook, and a
// token revoked, or "Sign out everywhere", on the server that holds the notebook is obeyed by
// the one that held it before.
//
// Run by scripts/run-node-tests with TARN_BIN set to the built tarn binary.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { asPerson, folder, makeToken, onceFree, serve, setUp, stop, tarnBin, tearDown, withToken } from './fixture-servers.mjs';

before(() => {
  assert.ok(tarnBin, 'TARN_BIN names the tarn binary');
  setUp('shared');
});

after(tearDown);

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
