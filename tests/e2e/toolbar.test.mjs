// The page's actions row in a real browser against the real server: one row at 390 px with the
// mode buttons and one "More" menu holding the page's actions, the menu by mouse and by
// keyboard (a menu button: arrows, Home, End, letters, Escape back to the button, Tab and a click
// elsewhere closing it), each action reachable from it, and the row at 1280 px.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, apiFrom, makePage, axeCheck, shot } from './harness.mjs';

const { fresh } = useStack({ user: 'tools' });

const PHONE = { width: 390, height: 844 };

// Goes to a fragment and waits for the page view's actions there.
async function openView(p, hash) {
  await p.evaluate((h) => { location.hash = h; }, hash);
  await p.waitForFunction((h) => location.hash === h && !!document.querySelector('.main .seg'), hash);
}

// Measures the actions row: the rows its visible parts stand on, its height, whether it is all
// above the title (or the day's heading), and the names of the visible buttons.
const measure = (p) => p.evaluate(() => {
  const row = document.querySelector('.page-actions');
  const parts = [...row.children].filter((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().width > 0);
  const lines = new Set(parts.map((el) => {
    const r = el.getBoundingClientRect();
    return Math.round(r.top + r.height / 2);
  }));
  const heading = document.querySelector('.main .title-input, .main .day-title');
  const buttons = [...row.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0)
    .map((b) => b.getAttribute('aria-label') || b.textContent);
  return {
    lines: lines.size,
    height: row.getBoundingClientRect().height,
    control: [...row.querySelectorAll('button')].find((b) => b.getClientRects().length > 0).getBoundingClientRect().height,
    above: row.getBoundingClientRect().bottom <= heading.getBoundingClientRect().top,
    buttons,
  };
});

// The "More" menu's button and its actions.
const more = (p) => p.locator('.page-actions').getByRole('button', { name: 'More' });
const menu = (p) => p.getByRole('menu', { name: 'More' });
const items = (p) => menu(p).getByRole('menuitem').allTextContents();
const focused = (p) => p.evaluate(() => document.activeElement.textContent);

test('at 390 px the mode buttons and one More menu share one row above the title; at 1280 px the actions stand in the row', async () => {
  for (const scheme of ['light', 'dark']) {
    const t = await fresh({ ...PHONE, colorScheme: scheme });
    const p = t.page;
    const top = await makePage(p, 'A parent with a rather long name', 'x');
    const page = await makePage(p, 'Toolbar', 'Some text.', top.id);
    // Past 80 % of the page limit the row also shows the size beside the status.
    const near = await makePage(p, 'Near the limit', ('a line of some length, '.repeat(4) + '\n').repeat(2300), top.id);
    const day = await apiFrom(p, 'POST', '/api/daily', { date: '2024-05-06' });
    await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'A day.' });
    // The client's page list holds the parent, so the crumbs show above the row.
    await p.reload();
    await p.locator('.shell .sidebar').waitFor({ state: 'attached' });
    const cases = [
      ['a page', '#/p/' + page.id, ['Pin', 'History', 'Move', 'Share…', 'Subpage', 'Delete']],
      ['a journal day', '#/day/2024-05-06', ['Insert time', 'Pin', 'History', 'Share…', 'Delete']],
      ['a new page', '#/new/' + top.id, ['Pin', 'History', 'Move', 'Share…', 'Subpage', 'Delete']],
      ['a page near the size limit', '#/p/' + near.id, ['Pin', 'History', 'Move', 'Share…', 'Subpage', 'Delete']],
    ];
    for (const [name, hash, actions] of cases) {
      await openView(p, hash);
      if (hash.endsWith(near.id)) {
        await p.waitForFunction(() => document.querySelector('.page-actions .page-size')?.textContent === '209 of 256 KB');
      }
      const m = await measure(p);
      assert.equal(m.lines, 1, `${name} (${scheme}): one row, not ${m.lines}`);
      assert.ok(m.height < 2 * m.control, `${name} (${scheme}): the row is ${m.height} px high`);
      assert.equal(m.above, true, `${name} (${scheme}): the row stands above the title`);
      if (name !== 'a journal day') {
        assert.equal(await p.locator('.crumbs a').textContent(), 'A parent with a rather long name', name);
      }
      assert.deepEqual(m.buttons, ['Live', 'Edit', 'View', 'More'], name);
      await more(p).click();
      await expectSoon(async () => assert.deepEqual(await items(p), actions, name));
      await axeCheck(p, `the More menu on ${name} (${scheme}, 390 px)`);
      await shot(p, `toolbar-more-${name.replace(/ /g, '-')}-${scheme}-390`);
      await p.keyboard.press('Escape');
    }
    await t.close();
  }

  // At 1280 px the actions stand in the row itself, on one line, and there is no More.
  const t = await fresh();
  const p = t.page;
  const page = await makePage(p, 'Wide', 'Some text.');
  await openView(p, '#/p/' + page.id);
  const m = await measure(p);
  assert.equal(m.lines, 1);
  assert.deepEqual(m.buttons, ['Live', 'Edit', 'View', 'Pin', 'History', 'Move', 'Share…', 'Subpage', 'Delete']);
  await shot(p, 'toolbar-light-1280');
  await t.close();
});

test('the More menu by keyboard: it opens on its first or last action, arrows, Home, End and letters move, Escape gives the focus back, Tab closes it', async () => {
  const t = await fresh(PHONE);
  const p = t.page;
  const page = await makePage(p, 'Keys', 'Some text.');
  await openView(p, '#/p/' + page.id);
  const button = more(p);
  assert.equal(await button.getAttribute('aria-haspopup'), 'menu');
  assert.equal(await button.getAttribute('aria-expanded'), 'false');

  // The title comes first in the tab order, then the mode buttons, then More.
  await p.locator('.title-input').focus();
  const order = [];
  for (let i = 0; i < 4; i++) {
    await p.keyboard.press('Tab');
    order.push(await focused(p));
  }
  assert.deepEqual(order, ['Live', 'Edit', 'View', 'More']);

  await p.keyboard.press('Enter');
  await menu(p).waitFor();
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  const steps = [
    [null, 'Pin'],
    ['ArrowDown', 'History'],
    ['ArrowDown', 'Move'],
    ['End', 'Delete'],
    ['ArrowDown', 'Pin'],
    ['ArrowUp', 'Delete'],
    ['Home', 'Pin'],
    ['s', 'Share…'],
    ['s', 'Subpage'],
    ['h', 'History'],
    ['m', 'Move'],
    ['x', 'Move'],
  ];
  for (const [key, want] of steps) {
    if (key) await p.keyboard.press(key);
    assert.equal(await focused(p), want, 'after ' + key);
  }
  await p.keyboard.press('Escape');
  await menu(p).waitFor({ state: 'hidden' });
  assert.equal(await focused(p), 'More');
  assert.equal(await button.getAttribute('aria-expanded'), 'false');
  assert.equal(await p.evaluate(() => location.hash), '#/p/' + page.id, 'Escape did nothing else');

  // ArrowUp opens it on the last action, ArrowDown on the first; Tab leaves and closes it.
  await p.keyboard.press('ArrowUp');
  await expectSoon(async () => assert.equal(await focused(p), 'Delete'));
  await p.keyboard.press('Escape');
  await p.keyboard.press('ArrowDown');
  await expectSoon(async () => assert.equal(await focused(p), 'Pin'));
  await p.keyboard.press('Tab');
  await menu(p).waitFor({ state: 'hidden' });
  assert.equal(await button.getAttribute('aria-expanded'), 'false');

  // A click elsewhere closes it too; a click on More again as well.
  await button.click();
  await menu(p).waitFor();
  await p.locator('.main .page-meta').click();
  await menu(p).waitFor({ state: 'hidden' });
  await button.click();
  await menu(p).waitFor();
  await button.click();
  await menu(p).waitFor({ state: 'hidden' });
  await t.close();
});

test('every action of the More menu does its work', async () => {
  const t = await fresh(PHONE);
  const p = t.page;
  const page = await makePage(p, 'Acting', 'Some text.');
  const other = await makePage(p, 'Elsewhere', 'x');
  const choose = async (label) => {
    await more(p).click();
    await menu(p).getByRole('menuitem', { name: label }).click();
  };
  await openView(p, '#/p/' + page.id);

  // Pin and Unpin: the server holds the mark, the menu offers the other one; the focus is back
  // on More after each.
  await choose('Pin');
  await p.waitForFunction(() => [...document.querySelectorAll('.menu-item')].some((b) => b.textContent === 'Unpin'));
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + page.id)).data.pinned, true);
  assert.equal(await focused(p), 'More');
  await choose('Unpin');
  await p.waitForFunction(() => [...document.querySelectorAll('.menu-item')].some((b) => b.textContent === 'Pin'));
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + page.id)).data.pinned || false, false);

  // History opens the page's versions; Move its dialog, which moves it; closing gives More back.
  await choose('History');
  await p.getByRole('dialog', { name: 'History of "Acting"' }).waitFor();
  await p.keyboard.press('Escape');
  await p.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(await focused(p), 'More');
  await choose('Move');
  const dialog = p.getByRole('dialog', { name: 'Move "Acting"' });
  await dialog.locator('[role="treeitem"]', { hasText: 'Elsewhere' }).click();
  await p.locator('.toast', { hasText: 'Moved “Acting” into “Elsewhere”' }).waitFor();
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + page.id)).data.parent, other.id);

  // Subpage opens a new page under it.
  await choose('Subpage');
  await p.waitForURL((u) => u.hash === '#/new/' + page.id);
  await openView(p, '#/p/' + page.id);

  // Delete moves it to the trash.
  await choose('Delete');
  await p.locator('.toast', { hasText: 'Moved to the trash' }).waitFor();
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + page.id)).data.trashed, true);

  // Insert time, on a journal day, writes the time into the day.
  await openView(p, '#/day/2024-05-07');
  await choose('Insert time');
  await p.waitForFunction(() => /\d\d:\d\d $/.test(document.querySelector('.main textarea')?.value || ''));
  await t.close();
});
