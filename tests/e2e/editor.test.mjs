// The page editor in the browser: the writing aids of its text boxes (slash commands, page
// links, lists, bold and italic), the three modes, the live view's moves across lines, task
// boxes, accessibility in each mode, and screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, signIn, apiFrom, makePage, shot, axeCheck } from './harness.mjs';

const PLACEHOLDER = "Write something, or type '/' for commands, '[[' to link a page";
const SLASH_NAMES = ['Heading 1', 'Heading 2', 'Heading 3', 'To-do list', 'Bulleted list',
  'Numbered list', 'Quote', 'Code block', 'Divider', 'Link to a page', 'Link to today',
  'Current time', 'File', 'Template'];

let p;
const { stack, open, t } = useStack({
  signedIn: { user: 'writer', allow: [/Failed to load resource/] },
  async setup(page) {
    p = page;
    const home = await makePage(p, 'Home', 'the start');
    for (const title of ['ho', 'Hotel', 'hold', 'Echo', 'Shoal', 'Anchor', 'Zero']) {
      await makePage(p, title, 'about ' + title);
    }
    await makePage(p, 'Photo', 'a child', home.id);
    const day = await apiFrom(p, 'POST', '/api/daily', { date: '2024-05-06' });
    await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'a day' }); // listed once it has text
    await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  },
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes a text with its caret as "|" (or its selection as «...»), as the tables show them.
function marked(value, start, end) {
  if (start === end) return value.slice(0, start) + '|' + value.slice(start);
  return value.slice(0, start) + '«' + value.slice(start, end) + '»' + value.slice(end);
}

// Reads a marked text: the plain text and the caret or selection.
function unmark(s) {
  if (s.includes('«')) {
    const a = s.indexOf('«');
    const b = s.indexOf('»') - 1;
    return { text: s.replace('«', '').replace('»', ''), start: a, end: b };
  }
  const c = s.indexOf('|');
  return { text: s.slice(0, c) + s.slice(c + 1), start: c, end: c };
}

// The focused text box with its caret marked.
const focused = () => p.evaluate(() => {
  const a = document.activeElement;
  if (!a || a.tagName !== 'TEXTAREA') return null;
  return { cls: a.className, value: a.value, start: a.selectionStart, end: a.selectionEnd };
});

// Opens a new page in Edit mode and gives its text box.
async function newInEdit() {
  await p.goto(stack.base + '/#/new');
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  return p.locator('textarea.write.big');
}

// Puts a marked text into the focused text box without announcing it.
async function setBox(selector, s) {
  const { text, start, end } = unmark(s);
  await p.evaluate(([sel, v, a, b]) => {
    const ta = document.querySelector(sel);
    ta.focus();
    ta.value = v;
    ta.setSelectionRange(a, b);
  }, [selector, text, start, end]);
}

// Gives the focused box's text with its caret marked.
async function boxMarked() {
  const f = await focused();
  assert.ok(f, 'a text box has the focus');
  return marked(f.value, f.start, f.end);
}

// Names of the suggestion rows shown, with the selected one marked by "*".
const popupRows = () => p.evaluate(() => {
  const pop = [...document.querySelectorAll('.popup')].find((x) => !x.hidden);
  if (!pop) return [];
  return [...pop.querySelectorAll('.popup-row')].map((r) =>
    (r.getAttribute('aria-selected') === 'true' ? '*' : '') + r.querySelector('.popup-name').textContent +
    (r.querySelector('.popup-hint') ? ' (' + r.querySelector('.popup-hint').textContent + ')' : ''));
});

// Opens a page with text in Live and gives its ID.
async function liveWith(text) {
  const note = await makePage(p, '', text);
  await p.goto(stack.base + '/#/p/' + note.id);
  // Only the address's fragment changes, so the last test's view stays until its editors are
  // saved: wait for this page's text before using the view's controls.
  await p.waitForFunction((want) => document.querySelector('textarea.write.big')?.value === want, text);
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  await p.locator('.live').waitFor();
  return note.id;
}

// The live view: the whole text, the line being edited with its caret, and the rendered lines.
// The live view moves its edit box from line to line after a key or a click; under load that
// can land a moment after the event, so a step that expects a box first waits for it to hold
// the caret.
const focusedEdit = () => p.waitForFunction(() => {
  const box = document.querySelector('.live-edit');
  return box && document.activeElement === box;
}, null, { timeout: 10000 });

// Presses a rendered row at its bottom right, past the end of its text: the caret goes to the
// block's end (a press on a word puts it in the word).
async function pressEnd(row) {
  const b = await row.boundingBox();
  await row.click({ position: { x: b.width - 2, y: b.height - 2 } });
}

const live = () => p.evaluate(() => {
  const box = document.querySelector('.live-edit');
  const a = document.activeElement;
  return {
    text: document.querySelector('textarea.write.big').value,
    edit: box ? (a === box ? box.value.slice(0, box.selectionStart) + '|' + box.value.slice(box.selectionStart) : box.value) : null,
    rendered: [...document.querySelectorAll('.live-line')].map((l) => l.textContent),
  };
});

test('list continuation, indentation, bold and italic in a text box', async () => {
  await newInEdit();
  const cases = [
    ['- [x] done|', 'Enter', '- [x] done\n- [ ] |'],
    ['9) x|', 'Enter', '9) x\n10) |'],
    ['1. a\n2. b|', 'Enter', '1. a\n2. b\n3. |'],
    ['  * a|b', 'Enter', '  * a\n  * |b'],
    ['+ item|', 'Enter', '+ item\n+ |'],
    ['- |', 'Enter', '|'],
    ['x\n  - [ ] |', 'Enter', 'x\n|'],
    ['-| x', 'Enter', '-\n| x'],
    ['plain|', 'Enter', 'plain\n|'],
    ['- a|', 'Tab', '  - a|'],
    ['1) a|', 'Tab', '  1) a|'],
    ['  - a|', 'Shift+Tab', '- a|'],
    ['\t- a|', 'Shift+Tab', '- a|'],
    [' - a|', 'Shift+Tab', '- a|'],
    ['x|', 'Control+b', 'x**|**'],
    ['a «word» b', 'Control+b', 'a **«word»** b'],
    ['x|', 'Control+i', 'x*|*'],
    ['a «word» b', 'Control+i', 'a *«word»* b'],
  ];
  for (const [before, key, want] of cases) {
    await setBox('textarea.write.big', before);
    await p.keyboard.press(key);
    await expectSoon(async () => assert.equal(await boxMarked(), want, JSON.stringify(before) + ' then ' + key));
  }

  // Tab on a line that is not a list item moves the focus on.
  await setBox('textarea.write.big', 'not a list|');
  await p.keyboard.press('Tab');
  const f = await focused();
  assert.ok(!f || !f.cls.includes('write'), 'focus left the text box');

  // Ctrl+B goes through the browser's editing, so Ctrl+Z takes it back.
  await setBox('textarea.write.big', 'undo me|');
  await p.keyboard.press('Control+b');
  await expectSoon(async () => assert.equal(await boxMarked(), 'undo me**|**'));
  await p.keyboard.press('Control+z');
  await expectSoon(async () => assert.equal((await focused()).value, 'undo me'));
});

test('slash commands: all of them in order, filtering, and what each inserts', async () => {
  const box = await newInEdit();
  const today = await p.evaluate(async () => (await import('/core/toolkit.js')).isoDay(new Date()));
  await setBox('textarea.write.big', '|');
  await p.keyboard.type('/');
  const rows = await expectSoon(async () => {
    const got = await popupRows();
    assert.equal(got.length, SLASH_NAMES.length, 'the list is drawn');
    return got;
  });
  assert.deepEqual(rows.map((r) => r.replace(/^\*/, '').replace(/ \(.*\)$/, '')), SLASH_NAMES);
  assert.ok(rows[0].startsWith('*Heading 1'), 'the first is selected');
  assert.ok(rows.includes('Link to today (' + today + ')'));
  assert.ok(rows.some((r) => /^Current time \(\d\d:\d\d\)$/.test(r)));
  assert.ok(rows.includes('Code block (```)'));
  assert.ok(rows.includes('File (Upload)'));
  await p.keyboard.press('ArrowUp');
  await expectSoon(async () => assert.ok((await popupRows())[13].startsWith('*Template'), 'ArrowUp wraps to the last'));
  await p.keyboard.press('Escape');
  await expectSoon(async () => assert.deepEqual(await popupRows(), []));

  // No list inside a word, or after 17 letters.
  for (const s of ['a/|', 'and/or|', '/abcdefghijklmnopq|']) {
    await setBox('textarea.write.big', s);
    await p.keyboard.press('End');
    await expectSoon(async () => assert.deepEqual(await popupRows(), [], s));
  }
  // After a space in the middle of a line the list opens, and a command goes where the slash was.
  await setBox('textarea.write.big', 'see |');
  await p.keyboard.type('/today');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*Link to today (' + today + ')']));
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.equal(await boxMarked(), 'see [[' + today + ']]|'));

  // "/template" asks which template and puts its text, filled, where the slash was.
  const home = await makePage(p, 'Templates');
  await makePage(p, 'Stamp', 'met on {{date}}', home.id);
  await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  await setBox('textarea.write.big', 'x |');
  await p.keyboard.type('/templ');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*Template (Insert)']));
  await p.keyboard.press('Enter');
  await p.getByRole('dialog', { name: 'Insert a template' }).getByRole('button', { name: 'Stamp' }).click();
  await expectSoon(async () => assert.equal(await p.locator('textarea.write.big').inputValue(), 'x met on ' + today));

  // "/co" at the start of an indented line offers only the code block.
  await setBox('textarea.write.big', '  |');
  await p.keyboard.type('/co');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*Code block (```)']));
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.equal(await boxMarked(), '  ```\n|\n```'));

  const inserts = [
    ['Heading 1', '# |'],
    ['Heading 2', '## |'],
    ['Heading 3', '### |'],
    ['To-do list', '- [ ] |'],
    ['Bulleted list', '- |'],
    ['Numbered list', '1. |'],
    ['Quote', '> |'],
    ['Code block', '```\n|\n```'],
    ['Divider', '---\n|'],
    ['Link to a page', '[[|'],
    ['Link to today', '[[' + today + ']]|'],
    ['Current time', /^\d\d:\d\d \|$/],
  ];
  for (const [i, [name, want]] of inserts.entries()) {
    await setBox('textarea.write.big', 'above\n|');
    await p.keyboard.type('/');
    for (let k = 0; k < i; k++) await p.keyboard.press('ArrowDown');
    assert.ok((await popupRows())[i].startsWith('*' + name));
    await p.keyboard.press('Enter');
    const got = (await boxMarked()).slice('above\n'.length);
    if (want instanceof RegExp) assert.match(got, want, name);
    else assert.equal(got, want, name);
  }
  // "Link to a page" opened the page choices at once; the last command left them closed.
  await setBox('textarea.write.big', '|');
  await p.keyboard.type('/link');
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.equal(await boxMarked(), '[[|'));
  assert.ok((await popupRows()).length > 0, 'the page choices are open');

  // A press on a row picks it, and the text box keeps the focus.
  await setBox('textarea.write.big', '|');
  await p.keyboard.type('/');
  await p.locator('.popup-row', { hasText: 'Quote' }).click();
  await expectSoon(async () => assert.equal(await boxMarked(), '> |'));
  assert.equal(await box.evaluate((el) => el === document.activeElement), true);
});

test('[[ completion: ranking, hints, the create entry, and no doubled brackets', async () => {
  await newInEdit();
  await setBox('textarea.write.big', '|');
  await p.keyboard.type('[[ho');
  await expectSoon(async () => assert.deepEqual(await popupRows(), [
    '*ho', 'hold', 'Home', 'Hotel', 'Anchor', 'Echo', 'Photo (Home)',
  ]));
  await p.keyboard.type('t');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*Hotel', 'Photo (Home)', 'Create "hot" (New page)']));
  await p.keyboard.press('Backspace');
  await p.keyboard.press('Backspace');
  await p.keyboard.press('Backspace');
  await p.keyboard.type('HOTEL');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*Hotel'], 'no create entry when the title exists in any case'));

  await setBox('textarea.write.big', '|');
  await p.keyboard.type('[[2024-05');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*2024-05-06 (Journal)', 'Create "2024-05" (New page)']));

  // Picking while "]]" follows the caret leaves one pair.
  await setBox('textarea.write.big', 'see |]] now');
  await p.keyboard.type('[[Hot');
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.equal(await boxMarked(), 'see [[Hotel]]| now'));

  // The create entry puts the typed query, trimmed, as the target.
  await setBox('textarea.write.big', '|');
  await p.keyboard.type('[[ new thing ');
  await expectSoon(async () => assert.deepEqual(await popupRows(), ['*Create "new thing" (New page)']));
  await p.keyboard.press('Tab'); // Tab picks as Enter does

  await expectSoon(async () => assert.equal(await boxMarked(), '[[new thing]]|'));
});

test('switching modes keeps the caret; View renders tasks that can be ticked', async () => {
  const id = await liveWith('first line\nsecond line\n- [ ] a [ ]\n- [ ] b');
  await p.locator('.live-line', { hasText: 'second line' }).click();
  await p.keyboard.press('Home');
  await p.keyboard.press('ArrowRight');
  await p.keyboard.press('ArrowRight');
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  await expectSoon(async () => assert.equal(await boxMarked(), 'first line\nse|cond line\n- [ ] a [ ]\n- [ ] b'));
  await p.keyboard.press('ArrowRight');
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  await expectSoon(async () => assert.deepEqual((await live()).edit, 'sec|ond line'));

  // Ctrl+E goes to View and back to the last editing mode.
  await p.keyboard.press('Control+e');
  await p.locator('.view .md').waitFor();
  assert.equal(await p.locator('.live').isVisible(), false);
  await p.locator('.view input[type="checkbox"]').first().check();
  const ta = p.locator('textarea.write.big');
  await expectSoon(async () => assert.equal(await ta.inputValue(), 'first line\nsecond line\n- [x] a [ ]\n- [ ] b'));
  await expectSoon(async () => assert.equal(await p.locator('.page-actions > [role="status"]').textContent(), 'Unsaved'));
  await p.keyboard.press('Control+e');
  await expectSoon(async () => assert.equal(await p.locator('.live').isVisible(), true));

  // A tick in a rendered Live line changes only that line's first box, and is saved.
  await p.locator('.live-line input[type="checkbox"]').nth(1).check();
  await expectSoon(async () => assert.equal(await ta.inputValue(), 'first line\nsecond line\n- [x] a [ ]\n- [x] b'));
  assert.equal(await p.locator('.live-edit').count(), 0, 'ticking does not start editing');
  await p.waitForFunction(() => document.querySelector('.page-actions > [role="status"]').textContent === 'Saved');
  const r = await apiFrom(p, 'GET', '/api/notes/' + id);
  assert.equal(r.data.body, 'first line\nsecond line\n- [x] a [ ]\n- [x] b');

  // A click in View's empty space returns to the last editing mode, caret at the end.
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await p.locator('.view').click({ position: { x: 600, y: 300 } });
  await expectSoon(async () => assert.equal(await boxMarked(), 'first line\nsecond line\n- [x] a [ ]\n- [x] b|'));
});

test('the live view: empty page, splitting, moves and joins across lines', async () => {
  await p.goto(stack.base + '/#/new');
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  const only = p.locator('.live-edit');
  await expectSoon(async () => assert.equal(await only.count(), 1));
  assert.equal(await only.getAttribute('placeholder'), PLACEHOLDER);
  assert.equal(await only.evaluate((el) => el === document.activeElement), false);

  await liveWith('alpha beta\ngamma');
  await p.locator('.live-line', { hasText: 'alpha beta' }).click();
  await expectSoon(async () => assert.equal((await live()).edit, 'alpha beta|'));
  for (let i = 0; i < 4; i++) await p.keyboard.press('ArrowLeft');
  await p.keyboard.press('Enter');
  let s = await live();
  assert.equal(s.text, 'alpha \nbeta\ngamma');
  assert.equal(s.edit, '|beta', 'the caret starts the new line');
  // A paragraph's trailing space is not shown.
  assert.deepEqual(s.rendered, ['alpha', 'gamma']);

  const moves = [
    ['ArrowLeft', 'alpha |'],
    ['ArrowRight', '|beta'],
    ['End', 'beta|'],
    ['ArrowRight', '|gamma'],
    ['ArrowLeft', 'beta|'],
    ['ArrowDown', 'gamm|a'],
    ['ArrowUp', 'beta|'],
    ['ArrowUp', 'alph|a '],
    ['ArrowDown', 'beta|'],
  ];
  for (const [key, want] of moves) {
    await p.keyboard.press(key);
    await expectSoon(async () => assert.equal((await live()).edit, want, key));
  }
  // Backspace at the start joins to the line above, the caret at the join.
  await p.keyboard.press('Home');
  await p.keyboard.press('Backspace');
  s = await live();
  assert.equal(s.text, 'alpha beta\ngamma');
  assert.equal(s.edit, 'alpha |beta');
  // Delete at the end joins the next line.
  await p.keyboard.press('End');
  await p.keyboard.press('Delete');
  s = await live();
  assert.equal(s.text, 'alpha betagamma');
  assert.equal(s.edit, 'alpha beta|gamma');

  // Enter at the end of a list item continues the list; the finished item renders.
  await p.keyboard.press('Control+a');
  await p.keyboard.type('- one');
  await p.keyboard.press('Enter');
  s = await live();
  assert.equal(s.text, '- one\n- ');
  assert.equal(s.edit, '- |');
  assert.deepEqual(s.rendered, ['one']);

  // Clicking outside ends editing and the line renders.
  await p.keyboard.type('two');
  await p.locator('.page-meta, .aside').first().click({ force: true });
  await p.waitForFunction(() => !document.querySelector('.live-edit'));
  assert.deepEqual((await live()).rendered, ['one', 'two']);
});

test('the live view: code blocks are edited whole; numbered items keep their number', async () => {
  await liveWith('intro\n```\ncode 1\ncode 2\n```\nafter\n3. three');
  assert.equal(await p.locator('.live ol').getAttribute('start'), '3');
  await pressEnd(p.locator('.live-line', { hasText: 'code 1' }));
  await focusedEdit();
  let s = await live();
  assert.equal(s.edit, '```\ncode 1\ncode 2\n```|');
  await p.keyboard.press('ArrowUp');
  await p.keyboard.press('End');
  await p.keyboard.press('Enter');
  await p.keyboard.type('code 3');
  s = await live();
  assert.equal(s.edit, '```\ncode 1\ncode 2\ncode 3|\n```', 'Enter stays inside the block');
  assert.equal(s.text, 'intro\n```\ncode 1\ncode 2\ncode 3\n```\nafter\n3. three');

  // Backspace at the start of the line below the block moves into it, joining nothing.
  await p.locator('.live-line', { hasText: 'after' }).click();
  await focusedEdit();
  await p.keyboard.press('Home');
  await p.keyboard.press('Backspace');
  await focusedEdit();
  s = await live();
  assert.equal(s.edit, '```\ncode 1\ncode 2\ncode 3\n```|');
  assert.equal(s.text, 'intro\n```\ncode 1\ncode 2\ncode 3\n```\nafter\n3. three');
  // ArrowDown from the block's last row goes to the line below at column 0.
  await p.keyboard.press('ArrowDown');
  await p.waitForFunction(() => document.querySelector('.live-edit')?.value === 'after', null, { timeout: 10000 });
  assert.equal((await live()).edit, '|after');

  // In View the line continues the paragraph above it: a list numbered from other than 1
  // cannot interrupt a paragraph.
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await expectSoon(async () => assert.equal(await p.locator('.view p', { hasText: 'after' }).textContent(), 'after3. three'));
  assert.equal(await p.locator('.view ol').count(), 0);
});

test('the live view: Ctrl+Home and Ctrl+End go to the page\'s start and end; nested items keep their indent', async () => {
  await liveWith('first\n- a\n  - b\n    - c\n```\ncode 1\ncode 2\n```\nlast');
  // Read alone, the item indented four spaces stays an item, drawn at its indent.
  const nested = p.locator('.live-line', { hasText: /^c$/ });
  await expectSoon(async () => assert.equal(await nested.locator('li').count(), 1));
  assert.equal(await nested.locator('pre').count(), 0);
  assert.equal(await nested.getAttribute('class'), 'live-line ind-2');
  await p.locator('.live-line', { hasText: 'code 1' }).click();
  await focusedEdit();
  for (const [key, want] of [['Control+End', 'last|'], ['Control+Home', '|first'], ['Control+End', 'last|']]) {
    await p.keyboard.press(key);
    await expectSoon(async () => assert.equal((await live()).edit, want, key));
  }
});

test('the live view: a press on a rendered word puts the caret in that word, in a line and in a code block', async () => {
  await liveWith('alpha **bold** [[Home]] omega\n```\nline one\nline two\n```\nlast');
  // Presses the middle of the first occurrence of word in the rendered rows.
  const pressOn = async (word) => {
    const at = await p.evaluate((w) => {
      const walk = document.createTreeWalker(document.querySelector('.live'), NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const i = n.data.indexOf(w);
        if (i < 0) continue;
        const r = document.createRange();
        r.setStart(n, i + 1);
        r.setEnd(n, i + w.length - 1);
        const b = r.getBoundingClientRect();
        return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
      }
      return null;
    }, word);
    await p.mouse.click(at.x, at.y);
    await focusedEdit();
  };
  for (const [word, line] of [['omega', 'alpha **bold** [[Home]] omega'], ['bold', 'alpha **bold** [[Home]] omega'], ['two', '```\nline one\nline two\n```']]) {
    await pressOn(word);
    await expectSoon(async () => {
      const s = await live();
      assert.equal(s.edit.replace('|', ''), line, word);
      const caret = s.edit.indexOf('|');
      const from = line.indexOf(word);
      assert.ok(caret > from && caret < from + word.length, word + ': the caret is inside it: ' + s.edit);
    });
    await p.keyboard.press('Escape');
    await expectSoon(async () => assert.equal(await p.locator('.live-edit').count(), 0));
  }
});

test('the live view: ArrowUp leaves a wrapped line only from its first visual row', async () => {
  const long = 'word '.repeat(60).trim();
  await liveWith('short\n' + long);
  await pressEnd(p.locator('.live-line', { hasText: 'word word' }));
  await expectSoon(async () => assert.equal((await live()).edit, long + '|'));
  const rows = await p.locator('.live-edit').evaluate((el) =>
    Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)));
  assert.ok(rows >= 2, 'the line wraps');
  // Each ArrowUp moves one visual row inside the line; only the one from the first row leaves.
  for (let i = 1; i < rows; i++) {
    await p.keyboard.press('ArrowUp');
    await expectSoon(async () => assert.equal((await live()).edit.replace('|', ''), long, 'still on the long line after ' + i));
  }
  await p.keyboard.press('ArrowUp');
  await expectSoon(async () => assert.equal((await live()).edit.replace('|', ''), 'short'));
});

test('the time stamp of journal days, and Enter in the title field', async () => {
  await p.goto(stack.base + '/#/day/2024-07-08');
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  const stamp = p.getByRole('button', { name: 'Insert time' });
  const cases = [
    ['|', ''],
    ['abc|', 'abc\n\n'],
    ['abc\n|', 'abc\n\n'],
    ['abc\n\n|', 'abc\n\n'],
    ['ab|c', 'ab\n\n'],
    ['  |', '  '],
  ];
  for (const [before, lead] of cases) {
    await setBox('textarea.write.big', before);
    await stamp.click();
    const { text, start } = unmark(before);
    const got = await boxMarked();
    const re = new RegExp('^' + lead.replace(/\n/g, '\\n') + '\\d\\d:\\d\\d \\|' + text.slice(start).replace(/\n/g, '\\n') + '$');
    assert.match(got, re, JSON.stringify(before));
  }
  // Undo takes the stamp back: it went through the browser's editing.
  await setBox('textarea.write.big', 'x|');
  await stamp.click();
  await p.keyboard.press('Control+z');
  await expectSoon(async () => assert.equal((await focused()).value, 'x'));

  // In Live the stamp goes on a line of its own after the text, trailing white space dropped.
  await setBox('textarea.write.big', 'morning  \n\n|');
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  await stamp.click();
  await expectSoon(async () => assert.match(await p.locator('textarea.write.big').inputValue(), /^morning\n\n\d\d:\d\d $/));
  assert.match((await live()).edit, /^\d\d:\d\d \|$/);

  // From View, the stamp first goes back to the last editing mode.
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await stamp.click();
  await expectSoon(async () => assert.equal(await p.locator('.live').isVisible(), true));

  // Enter in the title field puts the caret at the start of the text, leaving View first.
  const id = await liveWith('first\nsecond');
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await p.getByLabel('Page title').fill('Entered');
  await p.getByLabel('Page title').press('Enter');
  await expectSoon(async () => assert.equal((await live()).edit, '|first'));
  await p.waitForFunction(() => document.querySelector('.page-actions > [role="status"]').textContent === 'Saved');
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + id)).data.title, 'Entered');
});

test('each mode passes the accessibility scan; screenshots', async () => {
  await liveWith('# A heading\nSome **bold** text and a [[Home]] link.\n- [ ] a task\n- [x] done\n> a quote\n```\ncode\n```\n3. three');
  await p.locator('.live-line', { hasText: 'Some bold text' }).click();
  await p.keyboard.press('Enter');
  await p.keyboard.type('/');
  await expectSoon(async () => assert.equal((await popupRows()).length, SLASH_NAMES.length));
  await axeCheck(p, 'Live with the suggestion list');
  await shot(p, 'editor-live-light-1280');
  await p.keyboard.press('Escape');
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  await p.locator('textarea.write.big').waitFor();
  await axeCheck(p, 'Edit');
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await p.locator('.view .md').waitFor();
  await axeCheck(p, 'View');

  for (const [scheme, width] of [['dark', 1280], ['light', 390], ['dark', 390]]) {
    const o = await open({ colorScheme: scheme, width, height: 800 });
    await signIn(o.page, stack, 'writer', { path: '/' + new URL(p.url()).hash });
    await o.page.getByRole('button', { name: 'Live', exact: true }).click();
    await o.page.locator('.live-line', { hasText: 'A heading' }).click();
    await o.page.keyboard.press('End');
    await o.page.keyboard.type(' [[ho');
    await shot(o.page, `editor-live-${scheme}-${width}`);
    await o.page.keyboard.press('Escape');
    for (let i = 0; i < ' [[ho'.length; i++) await o.page.keyboard.press('Backspace');
    await o.page.getByRole('button', { name: 'View', exact: true }).click();
    await shot(o.page, `editor-view-${scheme}-${width}`);
    await o.close();
  }
});
