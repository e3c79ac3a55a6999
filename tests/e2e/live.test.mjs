// The live view in the browser on what long pages and editing histories need: it draws again
// only the blocks an edit changed, and what it draws equals a drawing made from scratch, also
// where a block's rendering depends on other blocks (repeated headings, footnotes, fences,
// tables, links to headings); one undo history for the whole page; taps on links on a touch
// screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, signIn, apiFrom, makePage, waitStatus } from './harness.mjs';

let p;
const { stack, open } = useStack({
  signedIn: 'writer',
  async setup(page) {
    p = page;
    await makePage(p, 'Home', 'the start');
    await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  },
});

// Opens a page with text in Live and gives its ID.
async function liveWith(text) {
  const note = await makePage(p, '', text);
  await p.goto(stack.base + '/#/p/' + note.id);
  // Only the fragment changes, so the last test's view stays until it is saved: wait for this
  // page's own text.
  await p.waitForFunction((want) => document.querySelector('textarea.write.big')?.value === want, text);
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  await p.locator('.live').waitFor();
  return note.id;
}

// Waits until the editing box has the focus, after a click or a key that moves it.
const focusedEdit = () => p.waitForFunction(() => {
  const box = document.querySelector('.live-edit');
  return box && document.activeElement === box;
}, null, { timeout: 10000 });

// Clicks the rendered line that shows text and waits for its editing box.
async function editLine(text) {
  await p.locator('.live-line', { hasText: text }).first().click();
  await focusedEdit();
}

// Ends editing (Escape) and waits until no box is left.
async function stopEditing() {
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => !document.querySelector('.live-edit'));
}

// The page's text and the editing box with its caret as "|" (a selection as «...»).
const state = () => p.evaluate(() => {
  const box = document.querySelector('.live-edit');
  let edit = null;
  if (box) {
    const [a, b] = [box.selectionStart, box.selectionEnd];
    edit = a === b ? box.value.slice(0, a) + '|' + box.value.slice(a)
      : box.value.slice(0, a) + '«' + box.value.slice(a, b) + '»' + box.value.slice(b);
  }
  return { text: document.querySelector('textarea.write.big').value, edit };
});

// Compares the live view on screen (no block being edited) with a live view drawn from scratch
// over the same text; gives the rows that differ.
const drawnAsNew = () => p.evaluate(async () => {
  const { makeLive } = await import('/text/live.js');
  const shown = [...document.querySelectorAll('.editor-wrap .live .live-line')].map((r) => r.outerHTML);
  const ta = document.createElement('textarea');
  ta.value = document.querySelector('textarea.write.big').value;
  const fresh = makeLive(ta);
  fresh.show();
  const want = [...fresh.el.querySelectorAll('.live-line')].map((r) => r.outerHTML);
  const diff = [];
  for (let i = 0; i < Math.max(shown.length, want.length); i++) {
    if (shown[i] !== want[i]) diff.push({ row: i, shown: shown[i], fresh: want[i] });
  }
  return { rows: shown.length, diff: diff.slice(0, 3) };
});

async function assertDrawnAsNew(label) {
  const r = await drawnAsNew();
  assert.deepEqual(r.diff, [], label);
  assert.ok(r.rows > 0, label);
}

// A long page: numbered sections of everyday lines, so the view holds many runs of rows.
function longPage(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const k = i % 10;
    if (k === 0) out.push('## Section ' + i);
    else if (k < 4) out.push('- item ' + i + ' with **bold**');
    else if (k === 4) out.push('- [ ] task ' + i);
    else if (k === 5) out.push('See [[Home]] and #tag' + i);
    else out.push('Line ' + i + ' of plain words.');
  }
  return out.join('\n');
}

test('an edit in the middle of a long page draws again only the blocks it changed', async () => {
  await liveWith(longPage(600));
  // Every rendered row gets a mark; the rows an edit leaves alone keep theirs.
  const mark = () => p.evaluate(() => {
    window.__rows = new Set(document.querySelectorAll('.live .live-line'));
  });
  const kept = () => p.evaluate(() => {
    const now = [...document.querySelectorAll('.live .live-line')];
    return { rows: now.length, kept: now.filter((r) => window.__rows.has(r)).length };
  });
  await mark();
  const before = await kept();
  await editLine('Line 306 of plain words.');
  await p.keyboard.press('End');
  await p.keyboard.type(' more');
  await stopEditing();
  let k = await kept();
  assert.equal(k.rows, before.rows);
  assert.equal(k.kept, before.rows - 1, 'only the edited line is rendered again');

  // Enter makes one line two: the two are new, every other row stays.
  await mark();
  await editLine('Line 407 of plain words.');
  await p.keyboard.press('Home');
  for (let i = 0; i < 5; i++) await p.keyboard.press('ArrowRight');
  await p.keyboard.press('Enter');
  await stopEditing();
  k = await kept();
  assert.equal(k.rows, before.rows + 1);
  assert.equal(k.kept, before.rows - 1);
  // A move from line to line renders the line left and keeps the rest.
  await mark();
  await editLine('Line 507 of plain words.');
  await p.keyboard.press('ArrowDown');
  await p.keyboard.press('ArrowDown');
  await p.waitForFunction(() => document.querySelector('.live-edit')?.value === 'Line 509 of plain words.');
  await stopEditing();
  k = await kept();
  assert.equal(k.kept, before.rows + 1, 'moving changes no row');
  await assertDrawnAsNew('after the edits');

  // The suggestion list of a box deep in the page opens just below its caret.
  await editLine('Line 556 of plain words.');
  await p.keyboard.press('End');
  await p.keyboard.type(' [[Ho');
  const list = p.locator('.live .popup:not([hidden])');
  await list.waitFor();
  const [boxAt, listAt] = [await p.locator('.live-edit').boundingBox(), await list.boundingBox()];
  assert.ok(Math.abs(listAt.y - (boxAt.y + boxAt.height)) < 4, JSON.stringify({ boxAt, listAt }));
  assert.ok(listAt.x > boxAt.x && listAt.x < boxAt.x + boxAt.width, JSON.stringify({ boxAt, listAt }));
  await p.keyboard.press('Escape');
  await stopEditing();
});

// Each case: the text; the rendered line to edit (a selector); the keys typed there (a string
// is typed, an array's item is a key pressed); what the view must show after, besides equalling
// a fresh drawing; and the line and keys that bring the text back. The renderings here depend
// on other blocks of the page.
const row = (text) => `.live-line:has-text("${text}")`;
const CASES = [
  {
    name: 'a paragraph becomes the start of a code fence, and back',
    text: 'pone\nptwo\n# Heading\npthree\n```\nfenced\n```\npfour',
    at: row('ptwo'), keys: [['Home'], '```'],
    // The fence typed runs to the old opening fence; the old closing one now opens a block.
    check: async () => assert.equal(await p.locator('.live .md-code').count(), 2),
    // Back at the start of the block's first line (Ctrl+Home would go to the page's start).
    again: '.live-line:has(.md-code)', back: [['ArrowUp'], ['ArrowUp'], ['ArrowUp'], ['Home'], ['Delete'], ['Delete'], ['Delete']],
  },
  {
    name: 'a paragraph becomes a list item and back',
    text: 'palpha\npbeta\n1. one\npgamma',
    at: row('pbeta'), keys: [['Home'], '- '],
    check: async () => assert.equal(await p.locator('.live ul li', { hasText: 'pbeta' }).count(), 1),
    again: row('pbeta'), back: [['Home'], ['Delete'], ['Delete']],
  },
  {
    name: 'the first of two equal headings is renamed: the second takes the plain anchor',
    // "Same!" and "Same" share an anchor; the second is told apart by a number.
    text: '# Same!\nptext\n# Same\n[[#Same]]',
    at: '.live-line:has(h3)', keys: [['End'], 'r'],
    check: async () => assert.deepEqual(await p.locator('.live h3').evaluateAll((hs) => hs.map((x) => x.id)),
      ['h-samer', 'h-same']),
    again: '.live-line:has(h3)', back: [['Backspace']],
  },
  {
    name: 'a footnote mark added above numbers the marks below again',
    text: 'pfirst\nsee[^b]\nand[^a]\n[^a]: note a\n[^b]: note b',
    at: row('pfirst'), keys: [['End'], '[^a]'],
    check: async () => assert.deepEqual(await p.locator('.live .fn-ref').allTextContents(), ['1', '2', '1']),
    again: row('pfirst'), back: [['Backspace'], ['Backspace'], ['Backspace'], ['Backspace']],
  },
  {
    name: 'a footnote whose note is taken away stops being a link elsewhere',
    text: 'psee[^n] here\npmiddle\n[^n]: the note',
    at: '.live-line:has(.footnotes)', keys: [['Home'], 'x'],
    check: async () => assert.equal(await p.locator('.live .fn-ref').count(), 0),
    again: row('the note'), back: [['Home'], ['Delete']],
  },
  {
    name: 'a line becomes the alignment row of a table and back',
    text: 'pintro\n| a | b |\nprow\n| 1 | 2 |',
    at: row('prow'), keys: [['Control+a'], '|---|---|'],
    check: async () => assert.equal(await p.locator('.live table').count(), 1),
    again: '.live-line:has(table)',
    back: [['ArrowUp'], ['Home'], ['Shift+End'], 'prow'],
  },
  {
    name: 'a heading renamed leaves a link to it elsewhere without a target',
    text: '[[#Plans]] pfirst\n# Plans\npbody',
    at: '.live-line:has(h3)', keys: [['End'], 's'],
    check: async () => assert.equal(await p.locator('.live span.wikilink.missing').count(), 1),
    again: '.live-line:has(h3)', back: [['Backspace']],
  },
];

// Presses a rendered row at its bottom right, past the end of its text: the caret goes to the
// block's end.
async function pressEnd(row) {
  const b = await row.boundingBox();
  await row.click({ position: { x: b.width - 2, y: b.height - 2 } });
}

async function press(keys) {
  for (const k of keys) {
    if (typeof k === 'string') await p.keyboard.type(k);
    else await p.keyboard.press(k[0]);
  }
}

test('what the live view draws after an edit equals a drawing from scratch', async () => {
  // Each case sits inside a page long enough to fill several runs of rows.
  const pad = longPage(120);
  for (const c of CASES) {
    const text = pad + '\n' + c.text + '\n' + pad;
    await liveWith(text);
    await assertDrawnAsNew(c.name + ': at first');
    await pressEnd(p.locator(c.at).first());
    await focusedEdit();
    await press(c.keys);
    await stopEditing();
    await c.check();
    await assertDrawnAsNew(c.name);
    await pressEnd(p.locator(c.again).first());
    await focusedEdit();
    await press(c.back);
    await stopEditing();
    assert.equal((await state()).text, text, c.name + ': back');
    await assertDrawnAsNew(c.name + ': back');
  }
});

test('after random edits of every kind the live view equals a drawing from scratch', async () => {
  // A live view of its own over a text box of its own, edited as the view's box is edited:
  // through its block's box (an input, with lines added and removed) or from outside. The
  // pieces are the lines whose rendering depends on others.
  const result = await p.evaluate(async () => {
    const { makeLive } = await import('/text/live.js');
    const pieces = ['# Same', '# Same!', '## same', '## Other', 'plain words', '[^a]', '[^b]', 'x[^a]',
      '[^a]: note a', '[^b]: note b [^a]', '```', '| a | b |', '|---|---|', '- item', '1. first', '> quote',
      '[[#Same]]', '[[#Other]]', '[[Home]]', '#tag', '**bold**', '- [ ] task', '', '\n', '\n\n'];
    let seed = 20261220;
    const rnd = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor(seed / 65536) % n;
    };
    const rows = (el) => [...el.querySelectorAll('.live-line')].map((r) => r.outerHTML);
    for (let round = 0; round < 4; round++) {
      const start = [];
      for (let i = 0; i < 40; i++) start.push(pieces[rnd(pieces.length)].replace(/\n/g, ''));
      const ta = document.createElement('textarea');
      ta.value = start.join('\n');
      const lv = makeLive(ta);
      lv.el.hidden = false;
      document.body.appendChild(lv.el);
      lv.show();
      const log = [];
      for (let step = 0; step < 120; step++) {
        const n = ta.value.split('\n').length;
        const kind = rnd(10);
        if (kind < 7) {
          lv.activate(rnd(n), rnd(20), true);
          const box = lv.el.querySelector('.live-edit');
          const v = box.value;
          const at = rnd(v.length + 1);
          const cut = rnd(3) ? 0 : rnd(v.length - at + 1);
          const ins = rnd(4) ? pieces[rnd(pieces.length)] : '';
          box.value = v.slice(0, at) + ins + v.slice(at + cut);
          box.setSelectionRange(at + ins.length, at + ins.length);
          box.dispatchEvent(new Event('input', { bubbles: true }));
          log.push(['box', v, box.value]);
          await new Promise((r) => setTimeout(r, 0)); // the split after a line break
        } else {
          const ls = ta.value.split('\n');
          const i = rnd(ls.length);
          if (rnd(2)) ls.splice(i, 1);
          else ls.splice(i, 0, pieces[rnd(pieces.length)]);
          ta.value = ls.join('\n');
          lv.refresh();
          log.push(['outside', i]);
        }
        lv.show();
        const fresh = makeLive(Object.assign(document.createElement('textarea'), { value: ta.value }));
        fresh.show();
        const a = rows(lv.el);
        const b = rows(fresh.el);
        if (a.join('\n') !== b.join('\n')) {
          const i = a.findIndex((x, k) => x !== b[k]);
          lv.el.remove();
          return { round, step, text: ta.value, row: i, shown: a[i], fresh: b[i], last: log.slice(-3) };
        }
      }
      lv.el.remove();
    }
    return null;
  });
  assert.equal(result, null, JSON.stringify(result, null, 1));
});

// ---- undo ----

// Each case: the text, the line clicked, what is done there (a string is typed, ['Key'] is
// pressed, a number waits that many milliseconds), then steps [key, text, box with caret].
const UNDO_CASES = [
  {
    name: 'typing is undone a word at a time, and redone with Ctrl+Shift+Z, Ctrl+Y and Cmd',
    text: 'alpha\nbeta', at: row('beta'), act: [['End'], ' one two three'],
    steps: [
      ['Control+z', 'alpha\nbeta one two ', 'beta one two |'],
      ['Control+z', 'alpha\nbeta one ', 'beta one |'],
      ['Control+Shift+z', 'alpha\nbeta one two ', 'beta one two |'],
      ['Control+y', 'alpha\nbeta one two three', 'beta one two three|'],
      ['Meta+z', 'alpha\nbeta one two ', 'beta one two |'],
      ['Meta+Shift+z', 'alpha\nbeta one two three', 'beta one two three|'],
    ],
  },
  {
    name: 'a pause ends a step of typing',
    text: 'start', at: row('start'), act: [['End'], 'abc', 1200, 'def'],
    steps: [['Control+z', 'startabc', 'startabc|'], ['Control+z', 'start', 'start|']],
  },
  {
    name: 'a line emptied and joined to the one above comes back in one step, selected',
    text: 'one\ntwo\nthree', at: row('two'), act: [['Home'], ['Shift+End'], ['Backspace'], ['Backspace']],
    steps: [
      ['Control+z', 'one\ntwo\nthree', '«two»'],
      ['Control+y', 'one\nthree', 'one|'],
      ['Control+z', 'one\ntwo\nthree', '«two»'],
    ],
  },
  {
    name: 'Enter splitting a line is undone with the caret where it was',
    text: 'alpha beta', at: row('alpha beta'), act: [['Home'], ...Array(6).fill(['ArrowRight']), ['Enter']],
    steps: [['Control+z', 'alpha beta', 'alpha |beta'], ['Control+Shift+z', 'alpha \nbeta', '|beta']],
  },
  {
    name: 'one history across the lines of the page',
    text: 'one\ntwo\nthree', at: row('one'), act: [['End'], 'X', ['ArrowDown'], ['ArrowDown'], ['End'], 'Y'],
    steps: [['Control+z', 'oneX\ntwo\nthree', 'three|'], ['Control+z', 'one\ntwo\nthree', 'one|']],
  },
  {
    name: 'a line joined with Delete comes back',
    text: 'left\nright', at: row('left'), act: [['End'], ['Delete']],
    steps: [['Control+z', 'left\nright', 'left|'], ['Control+y', 'leftright', 'left|right']],
  },
  {
    name: 'a list continued and ended with Enter is undone one Enter or word at a time (the marker Enter took away comes back selected)',
    text: '- one\n- two', at: row('two'), act: [['End'], ['Enter'], 'three', ['Enter'], ['Enter']],
    steps: [
      ['Control+z', '- one\n- two\n- three\n- ', '«- »'],
      ['Control+z', '- one\n- two\n- three', '- three|'],
      ['Control+z', '- one\n- two\n- ', '- |'],
      ['Control+z', '- one\n- two', '- two|'],
      ['Control+y', '- one\n- two\n- ', '- |'],
    ],
  },
];

async function act(steps) {
  for (const s of steps) {
    if (typeof s === 'number') await new Promise((r) => setTimeout(r, s));
    else if (typeof s === 'string') await p.keyboard.type(s);
    else await p.keyboard.press(s[0]);
  }
}

test('undo in the live view: one history for the page, grouped as a text field groups it', async () => {
  for (const c of UNDO_CASES) {
    await liveWith(c.text);
    await p.locator(c.at).first().click();
    await focusedEdit();
    await act(c.act);
    for (const [key, text, edit] of c.steps) {
      await p.keyboard.press(key);
      await focusedEdit();
      assert.deepEqual(await state(), { text, edit }, c.name + ': ' + key);
    }
  }
});

test('an undo is saved like any other edit; a tick and Edit mode\'s typing are steps too', async () => {
  const id = await liveWith('first\nkeep this line\nnext');
  await p.locator(row('keep this line')).click();
  await focusedEdit();
  await act([['Home'], ['Shift+End'], ['Backspace'], ['Backspace']]);
  await waitStatus(p, 'Saved');
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + id)).data.body, 'first\nnext');
  await p.keyboard.press('Control+z');
  await waitStatus(p, 'Saved');
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + id)).data.body, 'first\nkeep this line\nnext');

  // A task ticked in a rendered line is undone from the next line edited.
  await liveWith('- [ ] a task\nafter');
  await p.locator('.live-line input[type="checkbox"]').check();
  await p.locator(row('after')).click();
  await focusedEdit();
  await p.keyboard.press('Control+z');
  await p.waitForFunction(() => document.querySelector('textarea.write.big').value === '- [ ] a task\nafter');

  // What was typed in Edit mode is one step when back in Live.
  await liveWith('base');
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  const ta = p.locator('textarea.write.big');
  await ta.focus();
  await ta.press('Control+End');
  await p.keyboard.type(' typed in edit');
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  await focusedEdit();
  await p.keyboard.press('Control+z');
  await p.waitForFunction(() => document.querySelector('textarea.write.big').value === 'base');
  await p.keyboard.press('Control+y');
  await p.waitForFunction(() => document.querySelector('textarea.write.big').value === 'base typed in edit');
});

// ---- touch ----

test('on a touch screen a tap on a link edits its line; a long press or Ctrl follows it', async () => {
  const o = await open({ hasTouch: true });
  const q = o.page;
  await signIn(q, stack, 'writer');
  const other = await makePage(q, 'Touch target', 'arrived');
  const note = await makePage(q, 'Touch page', 'to [[Touch target]] now\nout https://example.com/x there\nchip #tagged here\nend');
  await q.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  const at = stack.base + '/#/p/' + note.id;
  const openNote = async () => {
    await q.goto(at);
    await q.locator('.live .wikilink').waitFor();
  };
  await openNote();
  const edited = (text) => q.waitForFunction((want) => {
    const box = document.querySelector('.live-edit');
    return box && document.activeElement === box && box.value === want;
  }, text, { timeout: 10000 });
  // A tap on each kind of link edits the line that holds it, and the page stays.
  for (const [link, line] of [
    [q.locator('.live .wikilink'), 'to [[Touch target]] now'],
    [q.locator('.live a[href^="https:"]'), 'out https://example.com/x there'],
    [q.locator('.live a.chip'), 'chip #tagged here'],
  ]) {
    await link.tap();
    await edited(line);
    assert.equal(q.url(), at, line);
    await q.keyboard.press('Escape');
    await q.waitForFunction(() => !document.querySelector('.live-edit'));
  }

  // A long press follows the link.
  const box = await q.locator('.live .wikilink').boundingBox();
  const cdp = await q.context().newCDPSession(q);
  const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
  await q.waitForTimeout(700); // the press is held
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await q.waitForURL(stack.base + '/#/p/' + other.id);

  // A tap with Ctrl held is left to the browser, which opens the link in a tab of its own.
  await openNote();
  const [tab] = await Promise.all([o.context.waitForEvent('page'),
    q.locator('.live .wikilink').tap({ modifiers: ['Control'] })]);
  await tab.waitForURL(stack.base + '/#/p/' + other.id);
  await tab.close();

  // In View a tap follows the link.
  await openNote();
  await q.getByRole('button', { name: 'View', exact: true }).click();
  await q.locator('.view .wikilink').tap();
  await q.waitForURL(stack.base + '/#/p/' + other.id);
  await o.close();
});
