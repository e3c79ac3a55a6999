// Import in the settings view: several Markdown files chosen at once, the dry run's report of
// what would be made (a taken title, a journal day), Import with its progress bar, and the final
// report's links to the new pages; a file that cannot be imported says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, axeCheck, shot, apiFrom, makePage } from './harness.mjs';

const { stack, fresh } = useStack({ user: 'importer' });

// Opens the settings signed in as a fresh person, with the import card loaded.
async function freshSettings(options = {}) {
  const t = await fresh(options);
  await t.page.goto(stack.base + '/#/settings');
  await t.page.getByRole('button', { name: 'Choose a ZIP or Markdown files' }).waitFor();
  return t;
}

const FILES = [
  { name: 'Garden.md', mimeType: 'text/markdown', buffer: Buffer.from('---\ntags: [beds]\n---\nTheirs ![[photo.png]]\n') },
  { name: 'Plans.md', mimeType: 'text/markdown', buffer: Buffer.from('See [[Garden]] and [the beds](Garden.md)\n') },
  { name: '2024-05-01.md', mimeType: 'text/markdown', buffer: Buffer.from('Planted\r\n') },
  { name: 'photo.png', mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) },
  { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
  { name: 'Café.md', mimeType: 'text/markdown', buffer: Buffer.from('Crème [[Plans]]') },
];

test('import: the dry run reports, Import shows its progress and links the new pages', async () => {
  const t = await freshSettings();
  const p = t.page;
  const mine = await makePage(p, 'Garden', 'Mine');
  await p.setInputFiles('#import-file', FILES);
  const summary = p.locator('.import-summary');
  await summary.waitFor();
  assert.equal(await summary.textContent(), '6 files would make 3 pages, 1 journal day, 1 attachment.');
  const taken = p.locator('.import-part', { hasText: 'Titles already taken' });
  assert.equal(await taken.locator('li').textContent(), 'Garden.md becomes Garden 2');
  const left = p.locator('.import-part', { hasText: 'Left out' });
  assert.equal(await left.locator('li').textContent(), 'empty.txt — an empty file');
  // The dry run made nothing.
  assert.equal((await apiFrom(p, 'GET', '/api/usage')).data.pages, 1);
  await axeCheck(p, 'settings with the import report');
  await shot(p, 'import-report-light-1280', { fullPage: true });

  // The first answer of the job says it is half-way: the bar shows it, then the job ends.
  let held = false;
  await p.route('**/api/import/*', async (route) => {
    if (held) return route.continue();
    held = true;
    await route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ state: 'running', done: 1, total: 3, dry_run: false, report: { pages: 0, days: 0, files: 0, collisions: [], skipped: [] } }),
    });
  });
  await p.getByRole('button', { name: 'Import' }).click();
  const bar = p.locator('progress.import-bar');
  await p.waitForFunction(() => {
    const b = document.querySelector('progress.import-bar');
    return !!b && b.value === 1 && b.max === 3;
  });
  assert.equal(await p.locator('.import-progress .sub').textContent(), '1 of 3 pages');
  assert.equal(await bar.getAttribute('aria-label'), 'Import progress');
  const done = p.locator('.import-summary', { hasText: 'Imported' });
  await done.waitFor();
  assert.equal(await done.textContent(), 'Imported 3 pages, 1 journal day, 1 attachment.');
  await shot(p, 'import-done-light-1280', { fullPage: true });

  // What the server holds: the existing page untouched, links pointed at the new title.
  const again = await apiFrom(p, 'GET', '/api/notes/' + mine.id);
  assert.equal(again.data.body, 'Mine');
  const link = p.locator('.import-made a', { hasText: 'Garden 2' });
  await link.click();
  await p.waitForURL((u) => u.hash.startsWith('#/p/'));
  const id = decodeURIComponent(new URL(p.url()).hash.slice(4));
  const made = await apiFrom(p, 'GET', '/api/notes/' + id);
  assert.equal(made.data.title, 'Garden 2');
  // Its tags stay a property, which the page reads its tags from.
  assert.match(made.data.body, /^---\ntags: \[beds\]\n---\nTheirs !\[photo\.png\]\(\/api\/files\/[0-9a-f]{24}\)$/);
  assert.deepEqual(made.data.tags, ['beds']);
  // The picture is the one sent, and the page shows it.
  const src = made.data.body.match(/\/api\/files\/[0-9a-f]{24}/)[0];
  const bytes = await p.evaluate(async (u) => [...new Uint8Array(await (await fetch(u)).arrayBuffer())], src);
  assert.deepEqual(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const list = await apiFrom(p, 'GET', '/api/notes?limit=50');
  const plans = list.data.notes.find((n) => n.title === 'Plans');
  assert.equal(plans.body, 'See [[Garden 2]] and [[Garden 2|the beds]]');
  assert.equal(list.data.notes.find((n) => n.title === 'Café').body, 'Crème [[Plans]]');
  const day = await apiFrom(p, 'GET', '/api/notes/daily-2024-05-01');
  assert.equal(day.data.body, 'Planted');
  await t.close();
});

test('import with the keyboard on a phone: the focus stays in the card, the summaries read as one text', async () => {
  const t = await freshSettings({ width: 390, colorScheme: 'dark' });
  const p = t.page;
  const FEW = [
    { name: 'First note.md', mimeType: 'text/markdown', buffer: Buffer.from('one') },
    { name: 'Second note.md', mimeType: 'text/markdown', buffer: Buffer.from('two') },
  ];
  const inCard = () => p.evaluate(() => !!document.activeElement.closest('.import-body'));
  // A summary's parts sit on its first line: the bold count with the words after it, the check
  // mark with the words beside it, however narrow the card.
  const firstLine = (sel) => p.evaluate((s) => {
    const el = document.querySelector(s);
    const lead = el.querySelector('strong, svg').getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(el);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.left >= lead.right);
    const top = Math.min(...rects.map((r) => r.top));
    const line = parseFloat(getComputedStyle(el).lineHeight);
    const words = rects.filter((r) => r.top < top + line / 2);
    return { lead: Math.abs((lead.top + lead.bottom) / 2 - (top + line / 2)) < line / 4, words: words.length > 0 };
  }, sel);

  const choose = p.getByRole('button', { name: 'Choose a ZIP or Markdown files' });
  let [chooser] = await Promise.all([p.waitForEvent('filechooser'), choose.press('Enter')]);
  await chooser.setFiles(FEW);
  const summary = p.locator('.import-summary');
  await summary.waitFor();
  assert.equal(await summary.textContent(), '2 files would make 2 pages, 0 journal days, 0 attachments.');
  assert.deepEqual(await firstLine('.import-summary'), { lead: true, words: true }, 'the dry run\'s summary');

  // Choosing again from the report: the button goes with the report it was in.
  [chooser] = await Promise.all([p.waitForEvent('filechooser'),
    p.getByRole('button', { name: 'Choose other files' }).press('Enter')]);
  await chooser.setFiles(FEW.slice(0, 1));
  await p.locator('.import-summary', { hasText: 'First note.md would make' }).waitFor();
  assert.equal(await inCard(), true, 'the new report has the focus, not the document');

  await p.getByRole('button', { name: 'Import', exact: true }).press('Enter');
  const done = p.locator('.import-summary', { hasText: 'Imported' });
  await done.waitFor();
  assert.equal(await inCard(), true, 'the result has the focus, not the document');
  assert.deepEqual(await firstLine('.import-summary'), { lead: true, words: true }, 'the result\'s summary');
  await p.keyboard.press('Tab');
  await expectSoon(async () => assert.equal(await p.evaluate(() => document.activeElement.textContent), 'First note', 'Tab goes on to the new page\'s link'));
  await done.scrollIntoViewIfNeeded();
  await shot(p, 'import-done-dark-390');
  await t.close();
});

test('import: a file that cannot be imported says why, in both themes and on a phone', async () => {
  for (const [colorScheme, width] of [['dark', 1280], ['light', 390]]) {
    const t = await freshSettings({ colorScheme, width });
    const p = t.page;
    await p.setInputFiles('#import-file', [
      { name: 'broken.zip', mimeType: 'application/zip', buffer: Buffer.from('PK\x03\x04 not really an archive') },
    ]);
    const notice = p.locator('.import-body .notice-danger');
    await notice.waitFor();
    assert.match(await notice.textContent(), /^This cannot be importedThe archive is damaged or cut short/);
    assert.equal((await apiFrom(p, 'GET', '/api/usage')).data.pages, 0);
    await axeCheck(p, `settings with a refused import, ${colorScheme} ${width}`);
    await shot(p, `import-refused-${colorScheme}-${width}`, { fullPage: true });
    await t.close();
  }
});
