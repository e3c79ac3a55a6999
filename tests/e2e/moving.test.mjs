// Moving pages in a real browser against the real server: the move dialog's page tree and its
// search, the keyboard in it, the undo toast, and drag and drop in the sidebar's tree onto a
// page and onto the top level, with the moves that are refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, apiFrom, makePage, axeCheck, shot, pageAction } from './harness.mjs';

const { fresh, open } = useStack({ user: 'mover' });

// Makes the notebook most tests use and loads the client again so that its page list holds it:
//   Home life > Garden;  Reading;  Work > Meetings, Projects > Falcon, Heron;  and a journal day.
async function notebook(p) {
  const work = await makePage(p, 'Work', 'Work things.');
  const projects = await makePage(p, 'Projects', 'Under work.', work.id);
  const falcon = await makePage(p, 'Falcon', 'Under projects.', projects.id);
  const heron = await makePage(p, 'Heron', 'Under projects.', projects.id);
  const meetings = await makePage(p, 'Meetings', 'Under work.', work.id);
  const home = await makePage(p, 'Home life', 'At home.');
  const garden = await makePage(p, 'Garden', 'Under home life.', home.id);
  const reading = await makePage(p, 'Reading', 'Books.');
  const day = await apiFrom(p, 'POST', '/api/daily', { date: '2024-03-04' });
  await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'A journal day.' });
  await p.reload();
  await p.locator('.shell .tree').waitFor();
  return { work, projects, falcon, heron, meetings, home, garden, reading };
}

// Opens a page's view and waits for its editor's actions.
async function openView(p, id) {
  await p.evaluate((h) => { location.hash = h; }, '#/p/' + id);
  await p.waitForFunction((h) => location.hash === h && !!document.querySelector('.main .seg'), '#/p/' + id);
}

// Gives the parent the server holds for a page ('' at the top level).
const parentOf = async (p, id) => (await apiFrom(p, 'GET', '/api/notes/' + id)).data.parent || '';

// Waits until the server holds the parent for a page.
const parentBecomes = (p, id, want) => p.waitForFunction(async ([i, w]) => {
  const r = await fetch('/api/notes/' + i, { headers: { 'X-Tarn': '1' } });
  return ((await r.json()).parent || '') === w;
}, [id, want]);

// Gives the rows of the move dialog as "level name" and the marks "(now)", "(context)",
// "[marked text]" and "*" for the row chosen by the keyboard.
function dialogRows(dialog) {
  return dialog.locator('[role="treeitem"]').evaluateAll((rows) => rows.map((r) => {
    const mark = r.querySelector('mark');
    return [r.getAttribute('aria-level'), r.querySelector('.finder-name').textContent,
      r.querySelector('.sub') ? '(' + r.querySelector('.sub').textContent + ')' : '',
      r.classList.contains('context') ? '(context)' : '',
      mark ? '[' + mark.textContent + ']' : '',
      r.getAttribute('aria-selected') === 'true' ? '*' : ''].filter(Boolean).join(' ');
  }));
}

// Gives the text of the toasts shown now.
const toasts = (p) => p.locator('.toast > span').allTextContents();

test('the move dialog shows the tree without the page and its subpages, and a search keeps the ancestors of what it finds', async () => {
  const t = await fresh();
  const p = t.page;
  const n = await notebook(p);
  await openView(p, n.projects.id);
  await p.locator('.page-actions').getByRole('button', { name: 'Move' }).click();
  const dialog = p.getByRole('dialog', { name: 'Move "Projects"' });
  const field = dialog.getByRole('combobox', { name: 'Search pages' });
  await field.waitFor();
  const cases = [
    // No search: the whole tree but Projects, Falcon and Heron; Work is where it is now.
    ['', ['1 Top level', '1 Home life', '2 Garden', '1 Reading', '1 Work (now) *', '2 Meetings']],
    // A match under another page comes with that page, shown as context.
    ['MEET', ['1 Work (now) (context)', '2 Meetings [Meet] *']],
    ['ar', ['1 Home life (context)', '2 Garden [ar] *']],
    // A page that matches is listed without its children that do not.
    ['o', ['1 Home life [o] *', '1 Work (now) [o]']],
    ['in', ['1 Reading [in] *', '1 Work (now) (context)', '2 Meetings [in]']],
    // The page itself and what is below it are no places to go.
    ['falcon', []],
    ['projects', []],
    // Journal days are not offered either.
    ['2024', []],
    ['  garden  ', ['1 Home life (context)', '2 Garden [Garden] *']],
  ];
  for (const [query, want] of cases) {
    await field.fill(query);
    await expectSoon(async () => assert.deepEqual(await dialogRows(dialog), want, JSON.stringify(query)));
    assert.equal(await dialog.locator('.pad:not([hidden])').count(), want.length ? 0 : 1, JSON.stringify(query));
    if (!want.length) assert.equal(await dialog.locator('.pad').textContent(), 'No page matches.');
    const active = await field.getAttribute('aria-activedescendant');
    if (want.length) assert.equal(await dialog.locator('#' + active).getAttribute('aria-selected'), 'true');
  }

  // The levels are indented on screen, deeper ones further in.
  await field.fill('');
  await expectSoon(async () => {
    const lefts = await dialog.locator('[role="treeitem"] .finder-name').evaluateAll((els) =>
      els.map((el) => Math.round(el.getBoundingClientRect().left)));
    assert.ok(lefts[1] === lefts[0] && lefts[2] > lefts[1] && lefts[3] === lefts[1], 'indents: ' + lefts);
  });
  await axeCheck(p, 'the move dialog with its tree');
  await shot(p, 'move-tree-light-1280');
  await field.fill('in');
  await shot(p, 'move-search-light-1280');
  await t.close();
});

test('the move dialog by keyboard: arrows choose, Enter moves there with an undo toast, Escape closes', async () => {
  const t = await fresh();
  const p = t.page;
  const n = await notebook(p);
  await openView(p, n.projects.id);
  const moveBtn = p.locator('.page-actions').getByRole('button', { name: 'Move' });
  await moveBtn.focus();
  await p.keyboard.press('Enter');
  const dialog = p.getByRole('dialog', { name: 'Move "Projects"' });
  const field = dialog.getByRole('combobox', { name: 'Search pages' });
  await field.waitFor();
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Search pages');

  // Escape closes it and gives the focus back to Move; nothing moved.
  await p.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Move');
  assert.equal(await parentOf(p, n.projects.id), n.work.id);

  // Enter on the place it already is closes the dialog and sends nothing.
  await p.keyboard.press('Enter');
  await field.waitFor();
  await p.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await toasts(p), []);

  // Down from Work (now) goes to Meetings, up twice wraps from Top level to the last row.
  await p.keyboard.press('Enter');
  await field.waitFor();
  await p.keyboard.press('ArrowDown');
  await expectSoon(async () => assert.equal((await dialogRows(dialog)).find((r) => r.endsWith('*')), '2 Meetings *'));
  for (let i = 0; i < 5; i++) await p.keyboard.press('ArrowUp');
  assert.equal((await dialogRows(dialog)).find((r) => r.endsWith('*')), '1 Top level *');
  await p.keyboard.press('ArrowUp');
  await expectSoon(async () => assert.equal((await dialogRows(dialog)).find((r) => r.endsWith('*')), '2 Meetings *'));
  await p.keyboard.press('Enter');
  await p.locator('.toast', { hasText: 'Moved “Projects” into “Meetings”' }).waitFor();
  assert.equal(await parentOf(p, n.projects.id), n.meetings.id);
  await p.locator('.crumbs a', { hasText: 'Meetings' }).waitFor();
  assert.deepEqual(await p.locator('.crumbs a').allTextContents(), ['Work', 'Meetings']);

  // Typing a name and Enter moves into the first page found, here to the top of another branch.
  await moveBtn.click();
  await field.waitFor();
  await p.keyboard.type('gard');
  await p.keyboard.press('Enter');
  await p.locator('.toast', { hasText: 'Moved “Projects” into “Garden”' }).waitFor();
  assert.equal(await parentOf(p, n.projects.id), n.garden.id);

  // Undo puts it back where it was before that move; the crumbs follow.
  await p.locator('.toast', { hasText: 'Moved “Projects” into “Garden”' }).getByRole('button', { name: 'Undo' }).click();
  await p.locator('.toast', { hasText: 'Moved “Projects” back into “Meetings”' }).waitFor();
  assert.equal(await parentOf(p, n.projects.id), n.meetings.id);
  await p.waitForFunction(() => [...document.querySelectorAll('.crumbs a')].map((a) => a.textContent).join('/') === 'Work/Meetings');

  // Top level, chosen with the mouse; its undo goes back inside Meetings.
  await moveBtn.click();
  await dialog.locator('[role="treeitem"]', { hasText: 'Top level' }).click();
  await p.locator('.toast', { hasText: 'Moved “Projects” to the top level' }).waitFor();
  assert.equal(await parentOf(p, n.projects.id), '');
  await p.locator('.crumbs').waitFor({ state: 'hidden' });
  await t.close();
});

test('the move dialog lists the first pages of a long tree and says how to find the rest', async () => {
  const t = await fresh();
  const p = t.page;
  const mover = await makePage(p, 'A mover', 'x');
  for (let i = 1; i <= 45; i++) await makePage(p, 'Page ' + String(i).padStart(2, '0'), 'x');
  await p.reload();
  await openView(p, mover.id);
  await p.locator('.page-actions').getByRole('button', { name: 'Move' }).click();
  const dialog = p.getByRole('dialog', { name: 'Move "A mover"' });
  await dialog.locator('[role="treeitem"]').first().waitFor();
  const rows = await dialogRows(dialog);
  assert.equal(rows.length, 41);
  assert.deepEqual([rows[0], rows[1], rows[40]], ['1 Top level (now) *', '1 Page 01', '1 Page 40']);
  assert.equal(await dialog.locator('.pad').textContent(), '5 more pages: type to find them.');
  await dialog.getByRole('combobox').fill('page 45');
  await expectSoon(async () => assert.deepEqual(await dialogRows(dialog), ['1 Page 45 [Page 45] *']));
  await t.close();
});

test('on a phone the move dialog marks the current place beside a title too long for the row', async () => {
  const t = await fresh({ width: 390, height: 800, colorScheme: 'dark' });
  const p = t.page;
  const parent = await makePage(p, 'A parent page whose title is far too long for a row on a phone', 'x');
  const child = await makePage(p, 'Child', 'y', parent.id);
  await p.reload();
  await openView(p, child.id);
  await pageAction(p, 'Move');
  const dialog = p.getByRole('dialog', { name: 'Move "Child"' });
  const now = dialog.locator('.move-row', { hasText: 'A parent page' }).locator('.sub');
  await now.waitFor({ state: 'attached' });
  // The mark is drawn whole, inside the row, the title cut before it.
  const m = await now.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const row = el.parentElement.getBoundingClientRect();
    const name = el.parentElement.querySelector('.finder-name');
    return { text: el.textContent, whole: el.scrollWidth <= el.clientWidth && r.width > 0, inside: r.right <= row.right + 0.5,
      cut: name.scrollWidth > name.clientWidth && name.getBoundingClientRect().right <= r.left };
  });
  assert.deepEqual(m, { text: 'now', whole: true, inside: true, cut: true });
  await shot(p, 'move-long-title-dark-390');
  await t.close();
});

// Gives the rows of the sidebar's tree as "level name".
const treeRows = (p) => p.locator('.tree .treerow').evaluateAll((rows) => rows.map((r) =>
  r.className.match(/\bd(\d)\b/)[1] + ' ' + r.querySelector('.tree-link .label').textContent));

// Waits until the sidebar's tree shows the rows given as "level name".
const treeIs = (p, want) => p.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('.tree .treerow')]
  .map((r) => r.className.match(/\bd(\d)\b/)[1] + ' ' + r.querySelector('.tree-link .label').textContent)) === w,
JSON.stringify(want));

// A page's row in the sidebar's tree, by its name.
const row = (p, name) => p.locator('.tree .treerow', { has: p.locator('.tree-link .label', { hasText: new RegExp('^' + name + '$') }) });

// Drags source with the mouse and drops it on what target() gives once the drag is under way
// (the zone for the top level shows only then); during() runs while it is over the target.
async function dragOnto(p, source, target, during) {
  // The sidebar may be drawn again at any moment (a change reported by the event stream), so
  // the row's place is read again until the row is there.
  const box = await expectSoon(async () => {
    const b = await source.boundingBox();
    assert.ok(b, 'the row is on screen');
    return b;
  });
  await source.hover();
  await p.mouse.down();
  await p.mouse.move(box.x + box.width / 2 + 6, box.y + box.height / 2 + 3);
  await p.mouse.move(box.x + box.width / 2 + 12, box.y + box.height / 2 + 6);
  await p.locator('.nav.dragging').waitFor();
  await target().hover();
  if (during) await during();
  await p.mouse.up();
  await p.locator('.nav.dragging').waitFor({ state: 'detached' });
}

test('dragging a page in the sidebar onto another page moves it inside, onto the top-level zone to the top, each with Undo', async () => {
  const t = await fresh();
  const p = t.page;
  const n = await notebook(p);
  assert.deepEqual(await treeRows(p), ['0 Home life', '0 Reading', '0 Work']);

  // Onto a page: it goes inside, the row opens to show it there.
  await dragOnto(p, row(p, 'Reading'), () => row(p, 'Work'), async () => {
    await p.locator('.tree .drop-into').waitFor();
    assert.equal(await row(p, 'Work').getAttribute('class'), 'treerow d0 drop-into');
    assert.equal(await row(p, 'Reading').getAttribute('class'), 'treerow d0 drag-source');
  });
  const moved = p.locator('.toast', { hasText: 'Moved “Reading” into “Work”' });
  await moved.waitFor();
  assert.equal(await parentOf(p, n.reading.id), n.work.id);
  await treeIs(p, ['0 Home life', '0 Work', '1 Meetings', '1 Projects', '1 Reading']);

  // Undo puts it back at the top level.
  await moved.getByRole('button', { name: 'Undo' }).click();
  await p.locator('.toast', { hasText: 'Moved “Reading” back to the top level' }).waitFor();
  assert.equal(await parentOf(p, n.reading.id), '');
  await treeIs(p, ['0 Home life', '0 Reading', '0 Work', '1 Meetings', '1 Projects']);

  // Onto the zone for the top level, which shows over the Pages heading while dragging.
  await p.getByRole('button', { name: 'Expand Home life' }).click();
  await expectSoon(async () => assert.equal(await p.locator('.dropzone').isVisible(), false, 'no zone before a drag'));
  await dragOnto(p, row(p, 'Garden'), () => p.locator('.dropzone'), async () => {
    await p.locator('.dropzone.drop-into').waitFor();
    assert.equal(await p.locator('.dropzone').textContent(), 'Move to the top level');
    assert.match(await p.locator('.dropzone').getAttribute('class'), /drop-into/);
    await shot(p, 'tree-drop-zone-light-1280');
  });
  const top = p.locator('.toast', { hasText: 'Moved “Garden” to the top level' });
  await top.waitFor();
  assert.equal(await parentOf(p, n.garden.id), '');
  assert.equal(await p.locator('.dropzone').isVisible(), false, 'the zone goes with the drag');
  await top.getByRole('button', { name: 'Undo' }).click();
  await p.locator('.toast', { hasText: 'Moved “Garden” back into “Home life”' }).waitFor();
  assert.equal(await parentOf(p, n.garden.id), n.home.id);
  await shot(p, 'tree-after-drops-light-1280');
  await t.close();
});

test('a drop the tree cannot take says why and leaves the tree as it was', async () => {
  const t = await fresh({ allow: [/status of 400/] });
  const p = t.page;
  const n = await notebook(p);
  // Falcon's page is open, so the rows down to it are open.
  await openView(p, n.falcon.id);
  const before = ['0 Home life', '0 Reading', '0 Work', '1 Meetings', '1 Projects', '2 Falcon', '2 Heron'];
  assert.deepEqual(await treeRows(p), before);

  // Into a page below it: marked as refused while over it, and said when dropped.
  await dragOnto(p, row(p, 'Work'), () => row(p, 'Falcon'), async () => {
    await p.locator('.tree .drop-refused').waitFor();
    await shot(p, 'tree-drop-refused-light-1280');
    assert.equal(await row(p, 'Falcon').getAttribute('class'), 'treerow d2 drop-refused');
  });
  await p.locator('.toast-error', { hasText: 'Cannot move “Work” into “Falcon”: “Falcon” is inside it.' }).waitFor();
  assert.equal(await parentOf(p, n.work.id), '');
  assert.deepEqual(await treeRows(p), before);

  // Over itself: no target is marked.
  await dragOnto(p, row(p, 'Projects'), () => row(p, 'Projects'), async () => {
    assert.equal(await p.locator('.tree .drop-into, .tree .drop-refused').count(), 0);
  });

  // Into a page that went to the trash meanwhile (this client still lists it, not having heard
  // of it: its stream of changes is closed first): the server refuses, the toast gives its
  // reason, the page stays, and the tree is the server's again.
  await p.evaluate(async () => (await import('/state/events.js')).stopEvents());
  assert.equal((await apiFrom(p, 'DELETE', '/api/notes/' + n.reading.id)).status, 200);
  await dragOnto(p, row(p, 'Heron'), () => row(p, 'Reading'));
  await p.locator('.toast-error', {
    hasText: '“Heron” stays where it was. A page can only go inside another page, and not inside itself',
  }).waitFor();
  assert.equal(await parentOf(p, n.heron.id), n.projects.id);
  await treeIs(p, before.filter((r) => r !== '0 Reading'));
  await t.close();
});
