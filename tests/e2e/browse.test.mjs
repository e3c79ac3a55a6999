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
