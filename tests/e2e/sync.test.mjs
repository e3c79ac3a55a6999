// Devices in step: one person's notebook open in several browsers at once. A change made on one
// shows on the others as it happens (the lists and an open page, the caret kept); edits made at
// once on different lines merge without a conflict notice, the same line shows only the lines
// in conflict, and a page renamed, moved or trashed elsewhere says so where it is open.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, apiFrom, makePage, waitStatus, openEdit } from './harness.mjs';

const MSG_MERGED = 'Merged with changes from another device';
const MSG_CONFLICT = 'This page changed somewhere else, probably on another device.';
const MSG_TRASHED = 'This page was moved to the trash on another device.';
const ALLOW = [/Failed to load resource/, /net::ERR_/];

const { stack, fresh } = useStack({ allow: ALLOW });

const textBox = (p) => p.locator('textarea.write.big');
const stored = async (p, id) => (await apiFrom(p, 'GET', '/api/notes/' + encodeURIComponent(id))).data;
// Opens one more device of the same person.
const device = (user) => fresh({ user });

test('a change on one device shows on another at once: lists, the open page with its caret; 100 timed', async () => {
  const a = await device('sam');
  const b = await device('sam');
  const page = await makePage(a.page, 'Shared', 'one\ntwo\nthree');
  await b.page.goto(stack.base + '/#/p/' + page.id);
  await expectSoon(async () => assert.equal(await textBox(b.page).inputValue(), 'one\ntwo\nthree'));

  // The lists: a page made on A is in B's sidebar, and in its Home cards.
  await makePage(a.page, 'Made on A', 'hello');
  await b.page.locator('.sidebar').getByText('Made on A').waitFor();

  // B's caret sits in the first line; a change to the last leaves it there.
  await textBox(b.page).evaluate((ta) => ta.setSelectionRange(2, 2));
  let base = page.updated;
  const times = [];
  for (let i = 0; i < 100; i++) {
    const text = 'one\ntwo\nthree ' + i;
    const started = Date.now();
    const r = await apiFrom(a.page, 'PUT', '/api/notes/' + page.id, { body: text, base });
    assert.equal(r.status, 200, JSON.stringify(r));
    base = r.data.updated;
    await b.page.waitForFunction((want) => document.querySelector('textarea.write.big').value === want,
      text, { polling: 'raf' });
    times.push(Date.now() - started);
  }
  assert.equal(await textBox(b.page).evaluate((ta) => ta.selectionStart), 2, 'the caret stays');
  times.sort((x, y) => x - y);
  console.log(`a change shown on the other device: median ${times[50]} ms, worst ${times[99]} ms (100 changes)`);

  // Home on B follows a save on A without a reload.
  await b.page.goto(stack.base + '/#/');
  await b.page.locator('.note', { hasText: 'hello' }).waitFor();
  const made = (await apiFrom(a.page, 'GET', '/api/notes?view=all&q=hello')).data.notes[0];
  await apiFrom(a.page, 'PUT', '/api/notes/' + made.id, { body: 'hello again' });
  await b.page.locator('.note', { hasText: 'hello again' }).waitFor();
  await a.close();
  await b.close();
});

test('edits at once: different lines merge silently, the same line shows only those lines, Undo goes back', async () => {
  const a = await device('tove');
  const b = await device('tove');
  const page = await makePage(a.page, 'Plan', 'one\ntwo\nthree');
  const boxA = await openEdit(a.page, stack, '#/p/' + page.id);
  const boxB = await openEdit(b.page, stack, '#/p/' + page.id);
  // B is cut off while it types its line; A saves another line meanwhile.
  await b.context.setOffline(true);
  await boxB.pressSequentially('!'); // the end of "three"
  await boxA.press('Control+Home');
  await boxA.pressSequentially('ONE: '); // the start of "one"
  await waitStatus(a.page, 'Saved');
  await b.context.setOffline(false);
  const merged = 'ONE: one\ntwo\nthree!';
  for (const p of [a.page, b.page]) {
    await expectSoon(async () => assert.equal(await textBox(p).inputValue(), merged), { timeout: 15000 });
  }
  await waitStatus(b.page, 'Saved');
  assert.equal((await stored(a.page, page.id)).body, merged);
  for (const p of [a.page, b.page]) {
    assert.equal(await p.locator('.notice', { hasText: MSG_CONFLICT }).count(), 0, 'no conflict notice');
  }
  // B is told once, and Undo brings back B's own text, the merged one kept in the history.
  const toast = b.page.locator('.toast', { hasText: MSG_MERGED });
  assert.equal(await toast.count(), 1);
  await toast.getByRole('button', { name: 'Undo' }).click();
  await expectSoon(async () => assert.equal((await stored(a.page, page.id)).body, 'one\ntwo\nthree!'));
  await expectSoon(async () => assert.equal(await textBox(a.page).inputValue(), 'one\ntwo\nthree!'));
  const versions = (await apiFrom(a.page, 'GET', '/api/notes/' + page.id + '/history')).data.versions;
  const bodies = [];
  for (const v of versions) {
    bodies.push((await apiFrom(a.page, 'GET', '/api/notes/' + page.id + '/history/' + encodeURIComponent(v.time))).data.body);
  }
  assert.ok(bodies.includes(merged), 'the merged text is in the history: ' + JSON.stringify(bodies));

  // The same line on both: a conflict holding that line's two versions only.
  await waitStatus(b.page, 'Saved');
  await b.context.setOffline(true);
  await boxB.press('Control+End');
  await boxB.pressSequentially(' from B');
  await boxA.press('Control+End');
  await boxA.pressSequentially(' from A');
  await waitStatus(a.page, 'Saved');
  await b.context.setOffline(false);
  const notice = b.page.locator('.notice', { hasText: MSG_CONFLICT });
  await notice.waitFor({ timeout: 15000 });
  const places = notice.locator('.conflict-place');
  assert.equal(await places.count(), 1);
  assert.equal(await places.locator('.conflict-ours').textContent(), 'three! from B');
  assert.equal(await places.locator('.conflict-theirs').textContent(), 'three! from A');
  // Nothing typed is lost: B keeps its version, A's goes to the history.
  await notice.getByRole('button', { name: 'Keep my version' }).click();
  await waitStatus(b.page, 'Saved');
  assert.equal((await stored(a.page, page.id)).body, 'one\ntwo\nthree! from B');
  await a.close();
  await b.close();
});

// A person has at most 8 streams: the two devices opened first give theirs to the last two, so
// they show the others' changes only at their next save; their own lines still merge.
test('ten devices each change their own line at once: all merge, none shows a conflict', async () => {
  const lines = Array.from({ length: 10 }, (_, i) => 'line ' + i);
  const devices = [];
  for (let i = 0; i < 10; i++) devices.push(await device('ulla'));
  const page = await makePage(devices[0].page, 'Ten', lines.join('\n'));
  const boxes = [];
  for (const d of devices) boxes.push(await openEdit(d.page, stack, '#/p/' + page.id));
  // Each caret at the end of its own line, then all type together.
  await Promise.all(boxes.map((box, i) => box.evaluate((ta, at) => {
    const end = ta.value.split('\n').slice(0, at + 1).join('\n').length;
    ta.setSelectionRange(end, end);
  }, i)));
  await Promise.all(boxes.map((box, i) => box.pressSequentially(' by ' + i)));
  const want = lines.map((l, i) => l + ' by ' + i).join('\n');
  await expectSoon(async () => assert.equal((await stored(devices[0].page, page.id)).body, want), { timeout: 20000 });
  for (const [i, d] of devices.entries()) {
    if (i >= 2) await expectSoon(async () => assert.equal(await textBox(d.page).inputValue(), want), { timeout: 20000 });
    else assert.ok((await textBox(d.page).inputValue()).includes('line ' + i + ' by ' + i));
    assert.equal(await d.page.locator('.notice', { hasText: MSG_CONFLICT }).count(), 0);
  }
  for (const d of devices) await d.close();
});

test('a page open here while another device renames, moves and trashes it', async () => {
  const a = await device('vic');
  const b = await device('vic');
  const home = await makePage(b.page, 'Home base');
  const page = await makePage(b.page, 'Draft', 'text');
  await a.page.goto(stack.base + '/#/p/' + page.id);
  const title = a.page.getByLabel('Page title');
  await expectSoon(async () => assert.equal(await title.inputValue(), 'Draft'));

  await apiFrom(b.page, 'PUT', '/api/notes/' + page.id, { title: 'Final', base: page.updated });
  await expectSoon(async () => assert.equal(await title.inputValue(), 'Final'));

  await apiFrom(b.page, 'PUT', '/api/notes/' + page.id, { parent: home.id });
  await a.page.locator('.crumbs').getByRole('link', { name: 'Home base' }).waitFor();

  await apiFrom(b.page, 'DELETE', '/api/notes/' + page.id);
  const notice = a.page.locator('.notice', { hasText: MSG_TRASHED });
  await notice.waitFor();
  await notice.getByRole('button', { name: 'Restore' }).click();
  await notice.waitFor({ state: 'hidden' });
  assert.notEqual((await stored(b.page, page.id)).trashed, true);
  await a.close();
  await b.close();
});
