// Finding one's way around a notebook in a real browser against the real server: search
// snippets as plain text with the searched words marked, nested tags as a tree in the sidebar,
// the journal's calendar and stepping over empty days, and note cards that render only what
// their clamp shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startStack, launchBrowser, openPage, signIn, axeCheck, makePage, apiFrom } from './harness.mjs';

let stack;
let browser;
let users = 0;

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// Opens a page signed in as a fresh person, so each test has a notebook of its own.
async function fresh(options = {}) {
  const t = await openPage(browser, stack, options);
  await signIn(t.page, stack, 'browser' + ++users);
  return t;
}

// Loads the client again, so that its page list holds what a test made through the API.
async function reload(p) {
  await p.reload();
  await p.locator('.shell .sidebar').waitFor();
}

test('the searched words are marked case-insensitively, character for character as the search compares', async () => {
  const t = await fresh();
  const cases = [
    // [text, query, shape]
    ['Weekly agenda', 'agenda', '"Weekly ",mark("agenda")'],
    ['The PLAN is here', 'plan', '"The ",mark("PLAN")," is here"'],
    ['plan a planet', 'PLAN', 'mark("plan")," a ",mark("plan"),"et"'],
    ['planet', 'plan net', 'mark("planet")'],
    ['ÉTÉ à Paris', 'été', 'mark("ÉTÉ")," à Paris"'],
    ['İstanbul trip', 'istanbul', 'mark("İstanbul")," trip"'],
    ['ΣΟΦΟΣ sage', 'σοφοσ', 'mark("ΣΟΦΟΣ")," sage"'],
    ['emoji 😀 after', '😀', '"emoji ",mark("😀")," after"'],
    ['a <b>bold</b> word', '<b>', '"a ",mark("<b>"),"bold</b> word"'],
    ['nothing here', 'absent', '"nothing here"'],
    ['tags are no words #plan', '#plan', '"tags are no words #plan"'],
    ['a lone # is a word', '#', '"a lone ",mark("#")," is a word"'],
  ];
  const got = await t.page.evaluate(async (list) => {
    const { markWords, searchWords } = await import('/find.js');
    return list.map(([text, q]) => {
      const el = document.createElement('span');
      el.append(...markWords(text, searchWords(q)));
      return [...el.childNodes].map((n) => (n.nodeType === 3 ? JSON.stringify(n.textContent)
        : n.localName + '(' + JSON.stringify(n.textContent) + ')')).join(',');
    });
  }, cases);
  cases.forEach(([text, q, want], i) => assert.equal(got[i], want, text + ' / ' + q));
  await t.close();
});

test('quick find shows a snippet as plain text, the way the line reads rendered, with the words marked', async () => {
  const t = await fresh();
  const p = t.page;
  const long = 'x'.repeat(200);
  const pages = [
    // [title, body, query, snippet text, marked]
    ['Monday', 'intro\n## Weekly **Agenda** with [[Alice|her]] and [[Bob]]', 'agenda', 'Weekly Agenda with her and Bob', ['Agenda']],
    ['Reading', '> - [x] read [the guide](https://example.com/g) *twice*', 'guide', 'read the guide twice', ['guide']],
    ['Markup', 'keep <b>this</b> as text', 'this', 'keep <b>this</b> as text', ['this']],
    ['Far', long + ' needle ' + long, 'needle', '...' + 'x'.repeat(29) + ' needle ' + 'x'.repeat(63) + '...', ['needle']],
  ];
  for (const [title, body] of pages) await makePage(p, title, body);
  await reload(p);
  await p.keyboard.press('Control+k');
  const dialog = p.getByRole('dialog', { name: 'Search' });
  const field = dialog.getByLabel('Search pages');
  for (const [title, , q, text, marked] of pages) {
    await field.fill(q);
    const sub = dialog.locator('.finder-row', { hasText: title }).locator('.finder-sub');
    await sub.waitFor();
    assert.equal(await sub.textContent(), text, title);
    assert.deepEqual(await sub.locator('mark').allTextContents(), marked, title);
    // Nothing of the text became an element but the marks.
    assert.equal(await sub.evaluate((el) => el.querySelectorAll('*').length), marked.length, title);
  }
  await axeCheck(p, 'quick find with snippets');
  await t.close();
});

// Reads the sidebar's tag rows as [depth, label, count, expanded] (expanded: null without a
// twist).
function tagRows(p) {
  return p.evaluate(() => [...document.querySelectorAll('.sidebar .tagtree .tagtree-row')].map((row) => {
    const tw = row.querySelector('.twist');
    return [Number(/\bd(\d)\b/.exec(row.className)[1]), row.querySelector('.label').textContent,
      row.querySelector('.count').textContent, tw ? tw.getAttribute('aria-expanded') : null];
  }));
}

test('nested tags show as a tree whose counts match their feeds, opened by mouse or keyboard', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Plain work', '#work');
  await makePage(p, 'Both', '#work and #work/projects');
  await makePage(p, 'Quarter', '#work/projects/q3');
  await makePage(p, 'Workshop', '#workshop');
  await makePage(p, 'Garden', '#home/garden');
  await reload(p);
  await p.locator('.sidebar .tagtree').waitFor();
  assert.deepEqual(await tagRows(p), [
    [0, 'work', '3', 'false'], [0, 'home', '1', 'false'], [0, 'workshop', '1', null],
  ]);

  await p.getByRole('button', { name: 'Expand #work' }).click();
  await p.getByRole('button', { name: 'Collapse #work' }).waitFor();
  assert.deepEqual(await tagRows(p), [
    [0, 'work', '3', 'true'], [1, 'projects', '2', 'false'], [0, 'home', '1', 'false'], [0, 'workshop', '1', null],
  ]);
  // The keyboard opens a row too, and the focus stays on its button.
  await p.getByRole('button', { name: 'Expand #work/projects' }).focus();
  await p.keyboard.press('Enter');
  await p.getByRole('button', { name: 'Collapse #work/projects' }).waitFor();
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Collapse #work/projects');
  assert.deepEqual((await tagRows(p)).slice(0, 3), [
    [0, 'work', '3', 'true'], [1, 'projects', '2', 'true'], [2, 'q3', '1', null],
  ]);
  await p.keyboard.press('Space');
  await p.getByRole('button', { name: 'Expand #work/projects' }).waitFor();

  // Each row's count is the number of cards its feed shows.
  for (const [tag, want] of [['work', 3], ['work/projects', 2], ['work/projects/q3', 1], ['home', 1], ['home/garden', 1]]) {
    await p.evaluate((h) => { location.hash = h; }, '#/tag/' + encodeURIComponent(tag));
    await p.locator('.main h1', { hasText: '#' + tag }).waitFor();
    await p.locator('.main .notes .note').first().waitFor();
    assert.equal(await p.locator('.main .notes .note').count(), want, tag);
    // The rows above the tag on screen are open, and its row is the current one.
    const current = p.locator('.sidebar .tagtree a[aria-current="page"]');
    assert.equal(await current.getAttribute('title'), '#' + tag);
    assert.equal(await current.locator('.count').textContent(), String(want), tag);
  }
  await axeCheck(p, 'nested tags in the sidebar');
  await t.close();
});
