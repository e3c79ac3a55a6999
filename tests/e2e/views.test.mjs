// The page view, the feeds, the journal, quick find and the settings in a real browser against
// the real server: trash and undo, journal days, link resolution, the move dialog, stored modes,
// paging and filters, clamping, quick find, the export, the accessibility scan of every view
// and their screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  useStack, expectSoon, signIn, shot, axeCheck, apiFrom, makePage, pageAction,
} from './harness.mjs';

const { stack, fresh, reload, open } = useStack({ user: 'viewer' });

// Gives the local date n days from today as YYYY-MM-DD, as the browser counts it.
const dayFrom = (p, n) => p.evaluate(async (k) => {
  const { addDays, isoDay } = await import('/core/toolkit.js');
  return addDays(isoDay(new Date()), k);
}, n);

// Goes to a fragment and waits until the view has drawn what the locator finds. The view on
// screen stays until its editors are saved, and what the locator finds may be in it too, so a
// change of address first waits for that view to be replaced.
async function go(p, hash, ready) {
  const old = await p.evaluateHandle(() => document.querySelector('.main')?.firstElementChild ?? null);
  const moved = await p.evaluate((h) => {
    const from = location.hash;
    location.hash = h;
    return location.hash !== from;
  }, hash);
  if (moved) await p.waitForFunction((el) => !el || !el.isConnected, old);
  await old.dispose();
  if (ready) await ready.first().waitFor();
}

// Waits until the page view's title field holds the given title.
const titleIs = (p, title) => p.waitForFunction((t) => {
  const el = document.querySelector('.main .title-input');
  return !!el && el.value === t;
}, title);

// Gives the text of the toasts shown now.
const toasts = (p) => p.locator('.toast > span').allTextContents();

// Makes n pages through the API, one after another, so their creation order is known.
async function makeMany(p, n, fields) {
  for (let i = 1; i <= n; i++) {
    const r = await apiFrom(p, 'POST', '/api/notes', { body: 'Note number ' + i });
    assert.equal(r.status, 201);
    if (fields) assert.equal((await apiFrom(p, 'PUT', '/api/notes/' + r.data.id, fields)).status, 200);
  }
}

test('deleting a page with subpages goes to its parent, and Undo brings it back and opens it', async () => {
  const t = await fresh();
  const p = t.page;
  const top = await makePage(p, 'Top', 'The parent.');
  const mid = await makePage(p, 'Middle', 'Has a child.', top.id);
  const leaf = await makePage(p, 'Leaf', 'At the bottom.', mid.id);
  await reload(p);
  await go(p, '#/p/' + mid.id, p.locator('.crumbs a', { hasText: 'Top' }));
  await p.locator('.aside-sec', { hasText: 'Subpages' }).getByRole('link', { name: 'Leaf' }).waitFor();

  await p.locator('.page-actions').getByRole('button', { name: 'Delete' }).click();
  await p.waitForURL((u) => u.hash === '#/p/' + top.id);
  await expectSoon(async () => assert.deepEqual(await toasts(p), ['Moved to the trash. Its subpages moved up a level.']));
  const moved = await apiFrom(p, 'GET', '/api/notes/' + leaf.id);
  assert.equal(moved.data.parent, top.id, 'the child moved up to the grandparent');

  await p.locator('.toast').getByRole('button', { name: 'Undo' }).click();
  await p.waitForURL((u) => u.hash === '#/p/' + mid.id);
  await titleIs(p, 'Middle');
  assert.ok(!(await apiFrom(p, 'GET', '/api/notes/' + mid.id)).data.trashed);

  // A top-level page without children goes Home with the short message.
  const lone = await makePage(p, 'Lone', 'Alone.');
  await go(p, '#/p/' + lone.id, p.locator('.title-input'));
  await p.locator('.page-actions').getByRole('button', { name: 'Delete' }).click();
  await p.waitForURL((u) => u.hash === '#/');
  await expectSoon(async () => assert.ok((await toasts(p)).includes('Moved to the trash')));
  await t.close();
});

test('a trashed page opens read-only; Restore opens it with its editor', async () => {
  const t = await fresh();
  const p = t.page;
  const gone = await makePage(p, 'Gone page', 'Some **old** text.');
  await apiFrom(p, 'DELETE', '/api/notes/' + gone.id);
  await go(p, '#/p/' + gone.id, p.getByText('This page is in the trash.'));
  assert.equal(await p.locator('.editor-wrap').count(), 0, 'no editor in the trash');
  assert.equal(await p.locator('.page-body strong').textContent(), 'old');
  assert.equal(await p.title(), 'Gone page · Tarn');
  await p.getByRole('button', { name: 'Restore' }).click();
  await titleIs(p, 'Gone page');

  // Delete for good asks first and ends in the trash view.
  await apiFrom(p, 'DELETE', '/api/notes/' + gone.id);
  t.allow(/status of 404/);
  await go(p, '#/p/nothing-here', p.getByText('This page is not here'));
  await go(p, '#/p/' + gone.id, p.getByText('This page is in the trash.'));
  await p.getByRole('button', { name: 'Delete for good' }).click();
  const dialog = p.getByRole('dialog', { name: 'Delete this page for good?' });
  await expectSoon(async () => assert.equal(await dialog.locator('.dim').textContent(), '"Gone page" will be deleted and cannot be brought back.'));
  await dialog.getByRole('button', { name: 'Delete page' }).click();
  await p.waitForURL((u) => u.hash === '#/trash');
  await expectSoon(async () => assert.equal((await apiFrom(p, 'GET', '/api/notes/' + gone.id)).status, 404));
  await t.close();
});

test('journal days: a trashed day comes back by its date, and the day navigation around today', async () => {
  const t = await fresh();
  const p = t.page;
  const today = await dayFrom(p, 0);
  const day = await apiFrom(p, 'POST', '/api/daily', { date: today });
  await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'Written today.' });
  await apiFrom(p, 'DELETE', '/api/notes/' + day.data.id);
  await go(p, '#/today', p.locator('.day-title'));
  await p.waitForURL((u) => u.hash === '#/day/' + today);
  await expectSoon(async () => assert.ok(!(await apiFrom(p, 'GET', '/api/notes/' + day.data.id)).data.trashed));
  assert.equal(await p.locator('.crumbs').textContent(), 'Journal');
  assert.equal(await p.title(), 'Today · Tarn');

  const nav = async () => p.locator('.daynav button').allTextContents();
  assert.deepEqual(await nav(), ['Previous day'], 'today: no Today, no Next day');
  await p.getByRole('button', { name: 'Previous day' }).click();
  await p.waitForURL((u) => u.hash === '#/day/' + addDaysText(today, -1));
  await p.locator('.daynav', { hasText: 'Next day' }).waitFor();
  assert.deepEqual(await nav(), ['Previous day', 'Today', 'Next day'], 'a past day has both');
  const future = await dayFrom(p, 3);
  await go(p, '#/day/' + future, p.locator('.daynav', { hasText: 'Today' }));
  assert.deepEqual(await nav(), ['Previous day', 'Today'], 'a future day: Today but no Next day');
  assert.equal(await p.locator('.page-actions').getByRole('button', { name: 'Move' }).count(), 0);
  assert.equal(await p.locator('.page-actions').getByRole('button', { name: 'Insert time' }).count(), 1);

  // The journal lists days with text only.
  await apiFrom(p, 'POST', '/api/daily', { date: '2024-03-05' });
  const blank = await apiFrom(p, 'POST', '/api/daily', { date: '2024-03-06' });
  await apiFrom(p, 'PUT', '/api/notes/' + blank.data.id, { body: '  \n ' });
  await go(p, '#/journal', p.locator('.main .note'));
  assert.equal(await p.locator('.main .note').count(), 1);
  assert.equal(await p.locator('.main .note .day-h').textContent(), 'Today');
  await t.close();
});

// Adds n days to a YYYY-MM-DD text (the same calendar arithmetic as the client's).
function addDaysText(text, n) {
  const [y, m, d] = text.split('-').map(Number);
  const date = new Date(y, m - 1, d + n);
  return date.getFullYear() + '-' + String(date.getMonth() + 1).padStart(2, '0') + '-' + String(date.getDate()).padStart(2, '0');
}

test('links: a missing page is made without a history entry, a date opens its day, a known title opens its page', async () => {
  const t = await fresh();
  const p = t.page;
  const home = await makePage(p, 'Start', 'Go to [[Brand new]] or [[2024-05-06]] or [[start]].');
  await go(p, '#/p/' + home.id, p.locator('.title-input'));
  await p.getByRole('button', { name: 'View' }).click();
  const missing = p.locator('.view a.wikilink.missing', { hasText: 'Brand new' });
  await missing.waitFor();
  const before = await p.evaluate(() => history.length);

  await missing.click();
  await p.waitForURL((u) => u.hash.startsWith('#/p/') && u.hash !== '#/p/' + home.id);
  await titleIs(p, 'Brand new');
  assert.equal(await p.evaluate(() => history.length), before + 1, 'the link route left no entry of its own');
  await p.goBack();
  await p.waitForURL((u) => u.hash === '#/p/' + home.id);

  await p.getByRole('button', { name: 'View' }).click();
  await p.locator('.view a.wikilink', { hasText: '2024-05-06' }).click();
  await p.waitForURL((u) => u.hash === '#/day/2024-05-06');
  await p.locator('.day-title').waitFor();
  const found = await apiFrom(p, 'GET', '/api/notes?q=' + encodeURIComponent('2024-05-06'));
  assert.equal(found.data.notes.filter((n) => !n.daily && n.title === '2024-05-06').length, 0,
    'no page titled with the date was made');

  // A title that exists in another letter case opens that page, made nowhere else.
  await go(p, '#/link/START', null);
  await p.waitForURL((u) => u.hash === '#/p/' + home.id);

  // A link to a journal day that exists goes to its page ID, which opens as the day.
  const day = await apiFrom(p, 'POST', '/api/daily', { date: '2024-07-01' });
  await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'Summer.' });
  const back = await makePage(p, 'Back then', 'On [[2024-07-01]] it was warm.');
  await reload(p);
  await go(p, '#/p/' + back.id, p.locator('.title-input'));
  await p.getByRole('button', { name: 'View' }).click();
  await p.locator('.view a.wikilink:not(.missing)', { hasText: '2024-07-01' }).click();
  await p.waitForURL((u) => u.hash === '#/day/2024-07-01');
  await p.locator('.day-title').waitFor();
  assert.equal(await p.locator('.main .title-input').count(), 0, 'the day has no title field');
  await t.close();
});

test('the move dialog leaves out the page, its descendants and journal days', async () => {
  const t = await fresh();
  const p = t.page;
  const a = await makePage(p, 'Apple', 'Top.');
  const b = await makePage(p, 'Banana', 'Under apple.', a.id);
  await makePage(p, 'Cherry', 'Under banana.', b.id);
  const other = await makePage(p, 'Damson', 'Elsewhere.');
  const day = await apiFrom(p, 'POST', '/api/daily', { date: '2024-02-02' });
  await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'A journal day.' });
  await reload(p);
  await go(p, '#/p/' + b.id, p.locator('.crumbs a', { hasText: 'Apple' }));
  await p.getByRole('button', { name: 'Move' }).click();
  const dialog = p.getByRole('dialog', { name: 'Move "Banana"' });
  // The dialog's module loads when first asked for: wait for its rows.
  await dialog.locator('.finder-row').first().waitFor();
  const rows = () => dialog.locator('.finder-row .finder-name').allTextContents();
  assert.deepEqual(await rows(), ['Top level', 'Apple', 'Damson']);
  assert.equal(await dialog.locator('.finder-row', { hasText: 'Apple' }).locator('.sub').textContent(), 'now');
  await dialog.getByLabel('Search pages').fill('a');
  await expectSoon(async () => assert.deepEqual(await rows(), ['Apple', 'Damson'], 'no Top level while searching'));
  await dialog.getByLabel('Search pages').fill('zzz');
  await expectSoon(async () => assert.equal(await dialog.locator('.pad').textContent(), 'No page matches.'));
  await dialog.getByLabel('Search pages').fill('dam');
  await dialog.locator('.finder-row', { hasText: 'Damson' }).click();
  await p.locator('.crumbs a', { hasText: 'Damson' }).waitFor();
  assert.ok((await toasts(p)).includes('Moved “Banana” into “Damson”'));
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + b.id)).data.parent, other.id);
  await t.close();
});

test('a new page shows its future place and only hints until it exists', async () => {
  const t = await fresh();
  const p = t.page;
  const a = await makePage(p, 'Outer', 'x');
  const b = await makePage(p, 'Inner', 'y', a.id);
  await reload(p);
  await go(p, '#/new/' + b.id, p.locator('.title-input'));
  assert.deepEqual(await p.locator('.crumbs a').allTextContents(), ['Outer', 'Inner']);
  assert.equal(await p.evaluate(() => document.activeElement.className), 'title-input');
  for (const [name, hint] of [['Pin', 'Type something first, then you can pin the page'],
    ['Move', 'Type something first, then you can move the page'],
    ['Subpage', 'Type something first, then you can add a subpage'],
    ['Share…', 'Type something first, then you can share the page']]) {
    await p.locator('.page-actions').getByRole('button', { name }).click();
    await expectSoon(async () => assert.ok((await toasts(p)).includes(hint), name));
  }
  assert.equal(await p.locator('.aside-sec').count(), 0, 'no Linked from before the page exists');
  await p.locator('.title-input').fill('Made here');
  await p.locator('.page-actions .sub', { hasText: /^Saved$/ }).waitFor();
  await p.waitForURL((u) => /^#\/p\/\d{8}-/.test(u.hash));
  await expectSoon(async () => assert.equal(await p.title(), 'Made here · Tarn'));
  assert.equal(await p.locator('.aside-sec .sub').textContent(),
    'No page links here yet. Type [[ in another page and pick this one.');

  // An untitled page has the other hint; Delete on a page not yet made goes Home.
  const untitled = await apiFrom(p, 'POST', '/api/notes', { body: 'no title here' });
  await go(p, '#/p/' + untitled.data.id, p.locator('.aside-sec'));
  assert.equal(await p.locator('.aside-sec .sub').textContent(), 'Give this page a title so other pages can link to it.');
  await go(p, '#/new', p.locator('.title-input'));
  await p.locator('.page-actions').getByRole('button', { name: 'Delete' }).click();
  await p.waitForURL((u) => u.hash === '#/');
  await t.close();
});

test('View as the mode pages open in opens a page with text in View and an empty page in Live', async () => {
  const t = await fresh();
  const p = t.page;
  const full = await makePage(p, 'Full', 'Some text.');
  const empty = await makePage(p, 'Empty', '   ');
  await apiFrom(p, 'PUT', '/api/preferences', { new_page_mode: 'view' });
  await p.reload();
  await go(p, '#/p/' + full.id, p.locator('.seg'));
  await p.locator('.view:not([hidden])').waitFor();
  assert.equal(await p.getByRole('button', { name: 'View' }).getAttribute('aria-pressed'), 'true');

  await go(p, '#/p/' + empty.id, p.locator('.seg'));
  assert.equal(await p.getByRole('button', { name: 'Live' }).getAttribute('aria-pressed'), 'true');
  // Ctrl+E switches this page only; the next page opens in View again.
  await go(p, '#/p/' + full.id, p.locator('.view:not([hidden])'));
  await p.keyboard.press('Control+e');
  await expectSoon(async () => assert.equal(await p.getByRole('button', { name: 'Live' }).getAttribute('aria-pressed'), 'true'));
  await go(p, '#/p/' + empty.id, p.locator('.seg'));
  await go(p, '#/p/' + full.id, p.locator('.view:not([hidden])'));
  assert.equal(await p.getByRole('button', { name: 'View' }).getAttribute('aria-pressed'), 'true');
  assert.equal((await apiFrom(p, 'GET', '/api/preferences')).data.new_page_mode, 'view', 'no pick changes the preference');
  await t.close();
});

test('feeds page by 50: Show more counts what is left, and unpinning in Pinned lowers it', async () => {
  const t = await fresh();
  const p = t.page;
  await makeMany(p, 51);
  await go(p, '#/', p.locator('.main .note'));
  assert.equal(await p.locator('.main .note').count(), 50);
  await p.getByRole('button', { name: 'Show more (1 left)' }).click();
  await p.locator('.main .note').nth(50).waitFor();
  assert.equal(await p.locator('.more button').count(), 0);
  assert.equal(await p.locator('.main .note').last().locator('.note-body').textContent(), 'Note number 1');

  // Pinned: 52 pinned pages, 2 left; unpinning a shown card removes it and leaves 1.
  const t2 = await fresh();
  const q = t2.page;
  await makeMany(q, 52, { pinned: true });
  await go(q, '#/pinned', q.locator('.main .note'));
  await q.getByRole('button', { name: 'Show more (2 left)' }).waitFor();
  const first = q.locator('.main .note').first();
  const id = await first.getAttribute('data-id');
  await first.getByRole('button', { name: 'Unpin' }).click();
  await q.waitForFunction(() => document.querySelectorAll('.main .note').length === 49);
  assert.equal(await q.locator(`.main .note[data-id="${id}"]`).count(), 0);
  // The total fell with the card, so the button still counts the two pages not yet shown,
  // and the next page starts right after the last card shown.
  await q.getByRole('button', { name: 'Show more (2 left)' }).click();
  await q.waitForFunction(() => document.querySelectorAll('.main .note').length === 51);
  assert.equal(await q.locator('.more button').count(), 0);
  const shown = await q.locator('.main .note').evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.equal(new Set(shown).size, 51, 'no card is shown twice');
  await t2.close();
  await t.close();
});

test('the filter reloads after typing and Escape empties it', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Kiwi', 'A green fruit #fruit');
  await makePage(p, 'Lemon', 'A yellow fruit');
  await makePage(p, 'Mango', '#fruit too');
  await go(p, '#/', p.locator('.main .note'));
  const filter = p.getByLabel('Filter notes');
  await filter.fill('yellow');
  await p.waitForFunction(() => document.querySelectorAll('.main .note').length === 1);
  assert.equal(await p.locator('.main .note-title').textContent(), 'Lemon');
  await filter.fill('#fruit');
  await p.waitForFunction(() => document.querySelectorAll('.main .note').length === 2);
  await filter.fill('nothing like this');
  await p.getByText('Nothing matches').waitFor();
  await filter.press('Escape');
  await p.waitForFunction(() => document.querySelectorAll('.main .note').length === 3);
  assert.equal(await filter.inputValue(), '');
  assert.notEqual(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Filter notes');
  await t.close();
});

test('Empty trash: a toast for an empty trash, a counted question for one page', async () => {
  const t = await fresh();
  const p = t.page;
  await go(p, '#/trash', p.getByText('The trash is empty'));
  await p.getByRole('button', { name: 'Empty trash' }).click();
  await expectSoon(async () => assert.ok((await toasts(p)).includes('The trash is already empty')));
  assert.equal(await p.getByRole('dialog').count(), 0);

  const gone = await makePage(p, 'Binned', 'x');
  await apiFrom(p, 'DELETE', '/api/notes/' + gone.id);
  await go(p, '#/', p.locator('.page-h'));
  await go(p, '#/trash', p.locator('.main .note'));
  await p.getByRole('button', { name: 'Empty trash' }).click();
  const dialog = p.getByRole('dialog', { name: 'Empty the trash?' });
  await expectSoon(async () => assert.equal(await dialog.locator('.dim').textContent(), '1 page will be deleted for good. This cannot be undone.'));
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // With a filter the question still counts the whole trash, which is what gets emptied.
  const other = await makePage(p, 'Also binned', 'y');
  await apiFrom(p, 'DELETE', '/api/notes/' + other.id);
  await reload(p);
  await go(p, '#/trash', p.locator('.main .note'));
  await p.getByLabel('Filter notes').fill('also');
  await p.waitForFunction(() => document.querySelectorAll('.main .note').length === 1);
  await p.getByRole('button', { name: 'Empty trash' }).click();
  await expectSoon(async () => assert.equal(await dialog.locator('.dim').textContent(), '2 pages will be deleted for good. This cannot be undone.'));
  await dialog.getByRole('button', { name: 'Empty trash' }).click();
  await p.getByText('The trash is empty').waitFor();
  assert.ok((await toasts(p)).includes('Trash emptied'));
  t.allow(/status of 404/);
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + gone.id)).status, 404);
  await t.close();
});

test('cards clamp past 14 lines or 1200 characters; ticking a task saves it, or keeps it on a conflict', async () => {
  const t = await fresh();
  const p = t.page;
  const lines = (n) => Array.from({ length: n }, (_, i) => 'line ' + (i + 1)).join('\n');
  const chars = (n) => 'x'.repeat(n);
  const cases = [
    ['fourteen lines', lines(14), false], ['fifteen lines', lines(15), true],
    ['1200 chars', chars(1200), false], ['1201 chars', chars(1201), true],
  ];
  for (const [title, body] of cases) await makePage(p, title, body);
  await go(p, '#/', p.locator('.main .note'));
  for (const [title, , clamped] of cases) {
    const card = p.locator('.main .note', { has: p.locator('.note-title', { hasText: new RegExp('^' + title + '$') }) });
    assert.equal(await card.locator('.note-body.clamp').count(), clamped ? 1 : 0, title);
    assert.equal(await card.getByRole('button', { name: 'Show more' }).count(), clamped ? 1 : 0, title);
  }
  const long = p.locator('.main .note', { has: p.locator('.note-title', { hasText: /^fifteen lines$/ }) });
  await long.getByRole('button', { name: 'Show more' }).click();
  await expectSoon(async () => assert.equal(await long.locator('.note-body.clamp').count(), 0));
  assert.equal(await long.getByRole('button', { name: 'Show less' }).getAttribute('aria-expanded'), 'true');

  t.allow(/status of 409/);
  const task = await makePage(p, 'Tasks', '- [ ] first\n- [ ] second');
  await go(p, '#/pinned', p.locator('.empty'));
  await go(p, '#/', p.locator('.main .note'));
  const card = p.locator(`.main .note[data-id="${task.id}"]`);
  await card.getByRole('checkbox', { name: 'second' }).check();
  await p.waitForFunction(async (id) => {
    const r = await fetch('/api/notes/' + encodeURIComponent(id), { headers: { 'X-Tarn': '1' } });
    return (await r.json()).body === '- [ ] first\n- [x] second';
  }, task.id);
  // Changed elsewhere: the tick is refused with the server's message and the box stays clear.
  await apiFrom(p, 'PUT', '/api/notes/' + task.id, { body: '- [ ] first\n- [x] second\nmore' });
  await card.getByRole('checkbox', { name: 'first' }).click();
  await p.locator('.toast-error', { hasText: 'This page changed somewhere else' }).waitFor();
  assert.equal(await p.locator('.toast-error').count(), 1);
  assert.equal(await p.locator(`.main .note[data-id="${task.id}"]`).getByRole('checkbox', { name: 'first' }).isChecked(), false);
  await t.close();
});

test('the quick-note box saves with Ctrl+Enter, keeps a draft and ignores white space', async () => {
  const t = await fresh();
  const p = t.page;
  await go(p, '#/', p.getByText('Nothing here yet'));
  const box = p.getByLabel('New note');
  await box.fill('   ');
  await box.press('Control+Enter');
  await expectSoon(async () => assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'New note'));
  assert.equal((await apiFrom(p, 'GET', '/api/notes')).data.total, 0, 'white space is not sent');
  await box.fill('Remember the #milk');
  await p.reload();
  await p.locator('.shell').waitFor();
  assert.equal(await p.getByLabel('New note').inputValue(), 'Remember the #milk', 'the draft survives a reload');
  await p.getByLabel('New note').press('Control+Enter');
  await p.locator('.main .note', { hasText: 'Remember the' }).waitFor();
  assert.equal(await p.getByLabel('New note').inputValue(), '');
  assert.deepEqual(await p.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('draft'))), []);
  await p.locator('.nav .navitem', { hasText: 'milk' }).waitFor();
  await t.close();
});

test('quick find lists recent pages for an empty field and makes a page through its Create row', async () => {
  const t = await fresh();
  const p = t.page;
  const parent = await makePage(p, 'Garden', 'Plants and beds.');
  await makePage(p, 'Tomatoes', 'Grow them in the sun.', parent.id);
  await reload(p);
  await go(p, '#/', p.locator('.main .note'));
  await p.keyboard.press('Control+k');
  const dialog = p.getByRole('dialog', { name: 'Search' });
  await dialog.locator('.finder-row').first().waitFor();
  assert.deepEqual(await dialog.locator('.finder-name').allTextContents(), ['Tomatoes', 'Garden']);
  assert.equal(await dialog.locator('.finder-row').first().getAttribute('aria-selected'), 'true');
  assert.equal(await dialog.locator('.finder-row').first().locator('.finder-sub').textContent(), 'Garden');

  const field = dialog.getByLabel('Search pages');
  await field.fill('sun');
  await dialog.locator('.finder-row', { hasText: 'Create "sun"' }).waitFor();
  assert.equal(await dialog.locator('.finder-row').first().locator('.finder-sub').textContent(), 'Grow them in the sun.');
  await field.press('ArrowUp');
  await expectSoon(async () => assert.equal(await dialog.locator('.finder-row.on .finder-name').textContent(), 'Create "sun"', 'ArrowUp wraps to the last row'));
  await field.press('ArrowDown');
  await expectSoon(async () => assert.equal(await dialog.locator('.finder-row.on .finder-name').textContent(), 'Tomatoes', 'ArrowDown wraps to the first'));
  await field.fill('garden');
  await p.waitForFunction(() => ![...document.querySelectorAll('.finder-name')].some((e) => e.textContent.startsWith('Create')));
  // A title close to no word of the notebook ("Potatoes" would find Tomatoes as a close match).
  await field.fill('Radishes');
  await dialog.locator('.finder-row.on', { hasText: 'Create "Radishes"' }).waitFor();
  await field.press('Enter');
  await p.waitForURL((u) => u.hash.startsWith('#/p/'));
  await titleIs(p, 'Radishes');
  assert.equal(await p.getByRole('dialog').count(), 0);

  // Escape closes it; an empty notebook shows the message.
  const t2 = await fresh();
  await t2.page.keyboard.press('Control+k');
  await t2.page.getByText('Nothing yet. Write a page and it will show up here.').waitFor();
  await t2.page.keyboard.press('Escape');
  await expectSoon(async () => assert.equal(await t2.page.getByRole('dialog').count(), 0));
  await t2.close();
  await t.close();
});

test('the export downloads a ZIP archive holding the page files', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Exported page', 'Text to keep.');
  const day = await apiFrom(p, 'POST', '/api/daily', { date: '2024-07-08' });
  await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'A day.' });
  await go(p, '#/settings', p.getByRole('button', { name: 'Download all pages' }));
  const [download] = await Promise.all([
    p.waitForEvent('download'),
    p.getByRole('button', { name: 'Download all pages' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^tarn-\d{4}-\d{2}-\d{2}\.zip$/);
  const dir = await mkdtemp(join(tmpdir(), 'tarn-export-'));
  try {
    const file = join(dir, 'notes.zip');
    await download.saveAs(file);
    const names = execFileSync('python3', ['-c',
      'import sys, zipfile; print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', file]).toString().trim().split('\n');
    assert.ok(names.some((n) => n.endsWith('Exported page.md')), names.join(', '));
    assert.ok(names.some((n) => n.endsWith('Journal/2024-07-08.md')), names.join(', '));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
  assert.equal(new URL(p.url()).hash, '#/settings', 'the client stays where it was');
  await t.close();
});

test('every view passes the accessibility scan and is photographed in both themes and widths', async () => {
  const seed = await fresh();
  const s = seed.page;
  const top = await makePage(s, 'Projects', 'Everything I am working on.\n\n- [ ] Write the plan\n- [x] Pick a name\n\nSee [[Meeting notes]] and #work');
  await makePage(s, 'Meeting notes', '## Monday\nTalked about the **launch**, see [[Projects]].\n\n> Keep it small.\n\n#work/meetings', top.id);
  await makePage(s, 'Reading list', Array.from({ length: 20 }, (_, i) => '- Book number ' + (i + 1)).join('\n'));
  await apiFrom(s, 'POST', '/api/notes', { body: 'Buy milk and call the plumber #home' });
  const idea = await makePage(s, 'Ideas', 'A tarn is a small mountain lake.');
  await apiFrom(s, 'PUT', '/api/notes/' + idea.id, { pinned: true });
  const today = await dayFrom(s, 0);
  const day = await apiFrom(s, 'POST', '/api/daily', { date: today });
  await apiFrom(s, 'PUT', '/api/notes/' + day.data.id, { body: '09:12 Morning walk by the lake.\n\n10:30 Reviewed [[Projects]].' });
  const old = await makePage(s, 'Old draft', 'Nothing to see.');
  await apiFrom(s, 'DELETE', '/api/notes/' + old.id);
  const user = seed.user;
  await seed.close();

  const views = [
    ['home', '#/', '.main .note'], ['page', '#/p/' + top.id, '.main .aside-sec'],
    ['day', '#/today', '.main .day-title'], ['journal', '#/journal', '.main .note'],
    ['pinned', '#/pinned', '.main .note'], ['tag', '#/tag/work', '.main .note'],
    ['trash', '#/trash', '.main .note'], ['trashed', '#/p/' + old.id, '.main .notice'],
    ['settings', '#/settings', '.main .keys'], ['new', '#/new/' + top.id, '.main .title-input'],
    ['missing', '#/p/no-such-page', '.main .empty'],
  ];
  for (const scheme of ['light', 'dark']) {
    for (const width of [1280, 390]) {
      const t = await open({ colorScheme: scheme, width, height: width > 600 ? 800 : 844 });
      t.allow(/status of 404/);
      const p = t.page;
      await signIn(p, stack, user);
      const label = (name) => `${name} (${scheme}, ${width} px)`;
      for (const [name, hash, ready] of views) {
        await go(p, hash, p.locator(ready));
        await axeCheck(p, label(name));
        await shot(p, `view-${name}-${scheme}-${width}`);
      }
      await go(p, '#/p/' + top.id, p.locator('.main .aside-sec'));
      await pageAction(p, 'Move');
      await p.getByRole('dialog').waitFor();
      await axeCheck(p, label('the move dialog'));
      await shot(p, `view-move-${scheme}-${width}`);
      await p.keyboard.press('Escape');
      await go(p, '#/', p.locator('.main .note'));
      await p.keyboard.press('Control+k');
      await p.locator('.finder-row').first().waitFor();
      await axeCheck(p, label('quick find'));
      await shot(p, `view-find-${scheme}-${width}`);
      await p.keyboard.press('Escape');
      await t.close();
    }
  }
});

test('the actions row keeps keyboard focus on the button pressed: the mode buttons and Pin', async () => {
  const t = await fresh();
  const p = t.page;
  const page = await makePage(p, 'Keys', 'Some text.');
  await go(p, '#/p/' + page.id, p.locator('.seg'));
  const focused = () => p.evaluate(() => {
    const el = document.activeElement;
    return [el.textContent, el.getAttribute('aria-pressed')];
  });
  await p.getByRole('button', { name: 'Edit' }).focus();
  await p.keyboard.press('Enter');
  await p.locator('.write.big:not([hidden])').waitFor();
  assert.deepEqual(await focused(), ['Edit', 'true']);
  await p.keyboard.press('Tab');
  await p.keyboard.press('Space');
  await p.locator('.view:not([hidden])').waitFor();
  assert.deepEqual(await focused(), ['View', 'true']);
  await p.keyboard.press('Shift+Tab');
  await p.keyboard.press('Shift+Tab');
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.deepEqual(await focused(), ['Live', 'true']));

  // Pin turns into Unpin under the same key press, and focus goes with it.
  await p.locator('.page-actions').getByRole('button', { name: 'Pin' }).focus();
  await p.keyboard.press('Enter');
  await p.locator('.page-actions').getByRole('button', { name: 'Unpin' }).waitFor();
  assert.deepEqual(await focused(), ['Unpin', null]);
  await t.close();
});

test('the browser\'s Back closes quick find and the move dialog', async () => {
  const t = await fresh();
  const p = t.page;
  const page = await makePage(p, 'Somewhere', 'x');
  await reload(p);
  await go(p, '#/journal', p.getByText('No journal entries yet'));
  await go(p, '#/p/' + page.id, p.locator('.seg'));
  await p.keyboard.press('Control+k');
  await p.getByRole('dialog', { name: 'Search' }).waitFor();
  await p.evaluate(() => history.back());
  await p.waitForURL(/#\/journal$/);
  await p.getByRole('dialog').waitFor({ state: 'detached' });
  // Closed by Back, it opens again as usual.
  await p.keyboard.press('Control+k');
  await p.getByRole('dialog', { name: 'Search' }).locator('.finder-row').first().waitFor();
  await p.keyboard.press('Escape');

  await p.evaluate(() => history.forward());
  await p.locator('.seg').waitFor();
  await p.locator('.page-actions').getByRole('button', { name: 'Move' }).click();
  await p.getByRole('dialog', { name: 'Move "Somewhere"' }).waitFor();
  await p.evaluate(() => history.back());
  await p.waitForURL(/#\/journal$/);
  await p.getByRole('dialog').waitFor({ state: 'detached' });
  await t.close();
});

test('a new page whose first save lands after its view was left keeps the address and title away', async () => {
  const t = await fresh({ allow: [/Failed to load resource/] });
  const p = t.page;
  // POST /api/notes fails as unreachable until told to hold the next one.
  let hold = false;
  let held = null;
  let sawHeld;
  const seen = new Promise((r) => { sawHeld = r; });
  await p.route('**/api/notes', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    if (!hold) return route.abort();
    held = route;
    sawHeld();
    return undefined;
  });
  await go(p, '#/new', p.locator('.title-input'));
  await p.locator('.title-input').fill('Arrives late');
  await p.locator('.page-actions .sub', { hasText: 'Not saved' }).waitFor();
  await p.locator('.sidebar').getByRole('link', { name: 'Journal' }).click();
  const dialog = p.getByRole('dialog', { name: 'Leave without saving?' });
  await dialog.waitFor();
  // The editor's retry goes out while the question is open; the person leaves before it lands.
  hold = true;
  await seen;
  await dialog.getByRole('button', { name: 'Leave', exact: true }).click();
  await p.getByText('No journal entries yet').waitFor();
  await held.continue();
  await p.waitForFunction(async () => {
    const r = await fetch('/api/notes', { headers: { 'X-Tarn': '1' } });
    return (await r.json()).total === 1;
  });
  // The held save's reply has been handled once no call is waiting any more.
  await p.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
  assert.match(p.url(), /#\/journal$/);
  assert.equal(await p.title(), 'Journal · Tarn');
  await t.close();
});

test('trash cards tell the day with the time; other cards the time under their day', async () => {
  const t = await fresh();
  const p = t.page;
  const kept = await makePage(p, 'Kept', 'x');
  const binned = await makePage(p, 'Binned', 'y');
  await apiFrom(p, 'DELETE', '/api/notes/' + binned.id);
  const hhmm = (iso) => p.evaluate(async (s) => (await import('/core/toolkit.js')).hhmm(new Date(s)), iso);
  await go(p, '#/trash', p.locator('.main .note'));
  assert.equal(await p.locator('.main .note-foot time').textContent(), 'Today, ' + await hhmm(binned.created));
  await go(p, '#/', p.locator('.main .note'));
  assert.equal(await p.locator('.main .day-h').textContent(), 'Today');
  assert.equal(await p.locator(`.main .note[data-id="${kept.id}"] .note-foot time`).textContent(), await hhmm(kept.created));
  await t.close();
});

test('a page just made by following a link takes typing at once', async () => {
  const t = await fresh();
  const p = t.page;
  const from = await makePage(p, 'Pointer', 'Go to [[Made on the way]].');
  await go(p, '#/p/' + from.id, p.locator('.seg'));
  await p.getByRole('button', { name: 'View' }).click();
  await p.locator('.view a.wikilink.missing').click();
  await titleIs(p, 'Made on the way');
  // Letters that are also shortcuts ("c", "n", "/") must land in the text, not move elsewhere.
  await p.keyboard.type('Once, a note/c');
  await p.locator('.page-actions .sub', { hasText: /^Saved$/ }).waitFor();
  const id = decodeURIComponent(new URL(p.url()).hash.slice('#/p/'.length));
  const made = (await apiFrom(p, 'GET', '/api/notes/' + encodeURIComponent(id))).data;
  assert.deepEqual([made.title, made.body], ['Made on the way', 'Once, a note/c']);
  await t.close();
});

test('long names are cut inside the sidebar tree and the crumbs; the quick-note hint takes one line', async () => {
  const t = await fresh();
  const p = t.page;
  const long = 'A page title long enough to run well past the width of the sidebar and then some more';
  const top = await makePage(p, long, 'x');
  const mid = await makePage(p, long + ' inside', 'y', top.id);
  const leaf = await makePage(p, 'Leaf', 'z', mid.id);
  await reload(p);
  await go(p, '#/p/' + leaf.id, p.locator('.crumbs a'));
  const boxes = await p.evaluate(() => {
    const box = (el) => el.getBoundingClientRect().toJSON();
    return {
      sidebar: box(document.querySelector('.sidebar')),
      rows: [...document.querySelectorAll('.treerow')].map((r) => [...r.children].map(box)),
      page: box(document.querySelector('.page')),
      crumbs: [...document.querySelectorAll('.crumbs a')].map(box),
    };
  });
  for (const row of boxes.rows) {
    for (const b of row) assert.ok(b.right <= boxes.sidebar.right, 'a tree row stays inside the sidebar');
  }
  for (const b of boxes.crumbs) {
    assert.ok(b.right <= boxes.page.right, 'a crumb stays inside the page');
    assert.ok(b.height < 24, 'a crumb takes one line');
  }
  await go(p, '#/', p.locator('.composer'));
  const hint = await p.locator('.composer .note-foot .sub').evaluate((el) => [el.getBoundingClientRect().height, parseFloat(getComputedStyle(el).lineHeight)]);
  assert.ok(hint[0] < hint[1] * 1.5, 'the hint is one line on a wide window');
  await t.close();
});

// Waits until the page's save status reads exactly Saved.
const saved = (p) => p.waitForFunction(() => document.querySelector('.page-actions > [role="status"]')?.textContent === 'Saved');

test('visiting a day makes nothing; its first text makes the page; a day written meanwhile is a conflict', async () => {
  const t = await fresh();
  const p = t.page;
  const days = async () => (await apiFrom(p, 'GET', '/api/notes?view=daily')).data.total;
  const sent = [];
  p.on('request', (req) => {
    if (req.method() !== 'GET' && req.url().includes('/api/')) sent.push(req.method() + ' ' + new URL(req.url()).pathname);
  });
  await go(p, '#/day/2024-02-05', p.locator('.day-title'));
  await p.locator('.live-edit').waitFor();
  for (const day of ['2024-02-04', '2024-02-03', '2024-02-02']) {
    await p.getByRole('button', { name: 'Previous day' }).click();
    await p.waitForURL((u) => u.hash === '#/day/' + day);
    await p.locator('.live-edit').waitFor();
  }
  await p.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
  assert.deepEqual(sent, [], 'no request made anything');
  assert.equal(await days(), 0);
  assert.equal(await p.locator('.sidebar .navitem', { hasText: 'Journal' }).locator('.count').count(), 0);

  await p.locator('.live-edit').click();
  await p.keyboard.type('First words');
  await saved(p);
  assert.equal(p.url().split('#')[1], '/day/2024-02-02', 'the day keeps its address');
  assert.deepEqual(sent.map((s) => s.replace(/daily-[\d-]+$/, 'ID')), ['POST /api/daily', 'PUT /api/notes/ID']);
  assert.equal((await apiFrom(p, 'GET', '/api/notes/daily-2024-02-02')).data.body, 'First words');
  await p.locator('.sidebar .navitem', { hasText: 'Journal' }).locator('.count', { hasText: '1' }).waitFor();

  // The day gets text elsewhere while this tab shows it empty: this tab's first save asks.
  await go(p, '#/day/2024-01-10', p.locator('.live-edit'));
  const other = await apiFrom(p, 'POST', '/api/daily', { date: '2024-01-10' });
  await apiFrom(p, 'PUT', '/api/notes/' + other.data.id, { body: 'written on the phone' });
  await p.locator('.live-edit').click();
  await p.keyboard.type('written here');
  const notice = p.locator('.notice', { hasText: 'This page changed somewhere else, probably on another device.' });
  await notice.waitFor();
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + other.data.id)).data.body, 'written on the phone');
  await notice.getByRole('button', { name: 'Keep my version' }).click();
  await saved(p);
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + other.data.id)).data.body, 'written here');
  await t.close();
});

test('the title comes before the page\'s actions in the tab order, with the actions still above it', async () => {
  for (const width of [1280, 390]) {
    const t = await fresh({ width, height: 844 });
    const p = t.page;
    const page = await makePage(p, 'Order', 'text');
    await go(p, '#/p/' + page.id, p.locator('.title-input'));
    const r = await p.evaluate(() => {
      const tabbable = [...document.querySelectorAll('#view a[href], #view button, #view input, #view textarea')]
        .filter((el) => el.getClientRects().length > 0 && el.tabIndex >= 0);
      const at = (el) => tabbable.indexOf(el);
      const title = document.querySelector('.title-input');
      // The actions shown: buttons in the row, or the "More" menu where the row has no room.
      const actions = [...document.querySelectorAll('.page-actions button')].filter((el) => el.getClientRects().length > 0);
      return {
        title: at(title),
        firstAction: Math.min(...actions.map(at)),
        above: actions.every((b) => b.getBoundingClientRect().bottom <= title.getBoundingClientRect().top),
      };
    });
    assert.ok(r.title >= 0 && r.title < r.firstAction, width + ' px: ' + JSON.stringify(r));
    assert.equal(r.above, true, width + ' px: the actions are shown above the title');
    await t.close();
  }
});

test('the quick-note hint names the key with a keyboard and the button on a touch screen', async () => {
  for (const [hasTouch, hint] of [
    [false, 'Jot something down. Press Ctrl+Enter to save.'],
    [true, 'Jot something down, then tap Save note.'],
  ]) {
    const t = await fresh({ hasTouch });
    await t.page.getByLabel('New note').waitFor();
    assert.equal(await t.page.getByLabel('New note').getAttribute('placeholder'), hint);
    await t.close();
  }
});

test('a restore that gives way says so, with a way to open the page; one that does not says Restored', async () => {
  const t = await fresh();
  const p = t.page;
  const old = await makePage(p, 'Project Falcon', 'the first');
  const plain = await makePage(p, 'Plain', 'x');
  await apiFrom(p, 'DELETE', '/api/notes/' + old.id);
  await apiFrom(p, 'DELETE', '/api/notes/' + plain.id);
  await makePage(p, 'Project Falcon', 'made meanwhile');
  await go(p, '#/trash', p.locator('.main .note'));
  const renamed = 'Restored as \u201cProject Falcon 2\u201d: a page with its old title was made meanwhile';
  for (const [id, says] of [[old.id, renamed], [plain.id, 'Restored']]) {
    await p.locator(`.main .note[data-id="${id}"]`).getByRole('button', { name: 'Restore' }).click();
    await p.locator('.toast > span').filter({ hasText: new RegExp('^' + says + '$') }).waitFor();
    // The renamed restore says only what happened to it.
    if (id === old.id) {
      await p.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
      assert.deepEqual(await toasts(p), [renamed]);
    }
  }
  await p.locator('.toast', { hasText: 'Project Falcon 2' }).getByRole('button', { name: 'Open' }).click();
  await p.waitForURL((u) => u.hash === '#/p/' + old.id);
  await p.waitForFunction(() => document.querySelector('.title-input')?.value === 'Project Falcon 2');
  await t.close();
});

test('quick find understands #tag: a tag with words finds its pages holding them; a tag alone lists its pages', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Plan A', 'The plan for #work');
  await makePage(p, 'Notes', 'No plan here, #work only');
  await makePage(p, 'Loose plan', 'A plan without a tag');
  await makePage(p, 'Elsewhere', 'About #work and nothing else');
  await reload(p);
  const field = p.getByRole('combobox', { name: 'Search pages' });
  const names = p.locator('.finder-row .finder-name');
  for (const [q, want] of [
    ['#work plan', ['Notes', 'Plan A']],
    ['#work', ['Elsewhere', 'Notes', 'Plan A']],
  ]) {
    await p.keyboard.press('Control+k');
    await field.fill(q);
    // The list shows the recent pages first (all four here), then what the search found.
    await expectSoon(async () => assert.deepEqual((await names.allTextContents()).sort(), want, q));
    await p.keyboard.press('Escape');
    await field.waitFor({ state: 'detached' });
  }
  await t.close();
});
