// The Markdown renderer's forms and its hostile inputs, run inside the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startStack, launchBrowser, openPage, signIn } from './harness.mjs';

let stack;
let browser;
let t;

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  t = await openPage(browser, stack);
  await signIn(t.page, stack, 'mdforms');
});

after(async () => {
  if (t) await t.close();
  await browser?.close();
  await stack?.stop();
});

// Lines that made inline matching go back over the rest of the line at every bracket, star
// or address. They are eight times the page limit long, so that a cost growing with the
// square of the length (minutes) cannot hide inside the generous bound below, while a
// single pass takes well under a second each.
const HOSTILE = 2 * 1024 * 1024;

test('hostile lines render in one pass and keep their text', { timeout: 60000 }, async () => {
  // Each line: what it is, the piece repeated, how many links it holds (the address line is
  // one bare address from its first "https://" to its end).
  const lines = [
    ['brackets without a closing one', '[', 0],
    ['labels without a closing bracket', '[a', 0],
    ['labels whose address never closes', '[a](https://x', 1],
    ['page links without an end', '[[a|', 0],
    ['italics that never close', '(*a', 0],
  ];
  const got = await t.page.evaluate(async ([list, n]) => {
    const render = typeof md === 'function' ? md : (await import('/markdown.js')).md;
    return list.map(([, unit]) => {
      const text = unit.repeat(Math.ceil(n / unit.length));
      const el = render(text);
      return { same: el.textContent === text, links: el.querySelectorAll('a').length };
    });
  }, [lines, HOSTILE]);
  for (let i = 0; i < lines.length; i++) {
    assert.deepEqual(got[i], { same: true, links: lines[i][2] }, lines[i][0]);
  }
});
