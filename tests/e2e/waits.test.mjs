// The browser tests wait for the state that proves a step. A check that reads the page once
// straight after an action (a click, a key, a navigation) sees the page before or after the
// client has answered, by chance of the machine's load; so does a check after a fixed sleep.
// This reads every browser test file and fails on both, naming the file and line: write such a
// check with expectSoon (tests/e2e/harness.mjs) or wait for the element that proves the step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Calls that change the page or wait only for an address: what follows them happens later.
const ACTIONS = new Set(['click', 'dblclick', 'tap', 'press', 'pressSequentially', 'type', 'fill',
  'clear', 'check', 'uncheck', 'setChecked', 'selectOption', 'selectText', 'setInputFiles', 'hover',
  'focus', 'blur', 'dispatchEvent', 'dragTo', 'goto', 'reload', 'goBack', 'goForward',
  'waitForURL', 'insertText', 'down', 'up', 'move', 'wheel', 'clearCookies', 'signIn',
  'pageAction', 'setViewportSize', 'emulateMedia']);
// Calls that read the page's state once.
const READS = new Set(['textContent', 'innerText', 'innerHTML', 'inputValue', 'isVisible',
  'isHidden', 'isChecked', 'isEnabled', 'isDisabled', 'isEditable', 'getAttribute', 'count',
  'allTextContents', 'allInnerTexts', '$eval', '$$eval', 'evaluate', 'evaluateAll', 'title',
  'boundingBox', 'url']);
const SLEEPS = /^await\s+(?:[\w.]+\.waitForTimeout|sleep)\(/;

// Blanks comments and the insides of strings, templates and regular expressions (keeping each
// character's place), so that the statements can be cut at their semicolons and braces.
function blank(src) {
  let out = '';
  let i = 0;
  let last = ''; // the last character of code that is no space
  const keep = (c) => (c === '\n' ? '\n' : ' ');
  while (i < src.length) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') {
      for (; i < src.length && src[i] !== '\n'; i++) out += ' ';
    } else if (c === '/' && d === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      for (; i < stop; i++) out += keep(src[i]);
    } else if (c === '"' || c === "'" || c === '`' || (c === '/' && /^$|[(,=:[!&|?{};+\-*%<>~^]$/.test(last))) {
      out += c;
      i++;
      let inClass = false;
      while (i < src.length && (src[i] !== c || inClass)) {
        if (src[i] === '\\') {
          out += '  ';
          i += 2;
          continue;
        }
        if (c === '/' && src[i] === '[') inClass = true;
        if (c === '/' && src[i] === ']') inClass = false;
        if (c !== '`' && src[i] === '\n') break;
        out += keep(src[i]);
        i++;
      }
      out += c;
      i++;
      last = c === '/' ? 'x' : c;
    } else {
      out += c;
      if (!/\s/.test(c)) last = c;
      i++;
    }
  }
  return out;
}

// Cuts code into statements { text, line, start, end }: at a semicolon where the innermost
// bracket open is a block's (a test's body, a callback's) or none, and at a block's braces,
// where a statement '}' marks the block's end. An object's braces and a call's parentheses stay
// inside the statement that holds them.
function statements(code) {
  const list = [];
  const open = []; // the brackets open here: '(', '[', '{' (an object) or 'block'
  let start = 0;
  let line = 1;
  let startLine = 1;
  const cut = (end, next) => {
    const text = code.slice(start, end).trim().replace(/\s+/g, ' ');
    if (text) list.push({ text, line: startLine, start, end });
    start = next;
  };
  const inBlock = () => !open.length || open[open.length - 1] === 'block';
  for (let i = 0; i < code.length; i++) {
    const c = code[i];
    if (c === '\n') line++;
    if (/\s/.test(c) && start === i) {
      start = i + 1;
      continue;
    }
    if (start === i) startLine = line;
    if (c === '(' || c === '[') open.push(c);
    else if (c === ')' || c === ']') open.pop();
    else if (c === '{') {
      const before = code.slice(0, i).trimEnd();
      const block = before === '' || /(\)|=>|[;{}]|\b(else|try|finally|do))$/.test(before);
      // A block's head ends there; a callback's head ("await expectSoon(async () =>") too.
      if (block) cut(i, i + 1);
      open.push(block ? 'block' : '{');
    } else if (c === '}') {
      if (open.pop() === 'block') {
        cut(i, i + 1);
        list.push({ text: '}', line, start: i, end: i + 1 });
      }
    } else if (c === ';' && inBlock()) cut(i, i + 1);
  }
  cut(code.length, code.length);
  return list;
}

// Gives the names of the calls an expression chains at its outer level: "a.b(x).c()" gives
// ['b', 'c'] with the leading function's name first when it is called ("f(x).g()" gives f, g).
function calls(expr) {
  const names = [];
  let depth = 0;
  for (let i = 0; i < expr.length; i++) {
    const c = expr[i];
    if (c === '(' || c === '[' || c === '{') {
      if (depth === 0 && c === '(') {
        const m = /(?:^|\.)\s*([A-Za-z_$][\w$]*)\s*$/.exec(expr.slice(0, i));
        if (m) names.push(m[1]);
      }
      depth++;
    } else if (c === ')' || c === ']' || c === '}') depth--;
  }
  return names;
}

// What a statement does: 'action', 'sleep', 'check' (an assertion that reads the page or the
// server, or a read kept in a name), or ''.
function kind(text) {
  if (SLEEPS.test(text)) return 'sleep';
  const awaited = /^(?:(?:const|let|var)\s+[^=]+=\s*)?await\s+(.*)$/.exec(text);
  if (/^assert(\.\w+)?\s*\(/.test(text)) {
    // Awaiting a promise kept in a name (a reply or an event waited for) reads nothing.
    const reads = text.replace(/\(\s*await\s+[\w$]+\s*\)/g, '');
    return /\bawait\b|\.url\(\)/.test(reads) ? 'check' : '';
  }
  if (/^await\s+axeCheck\(/.test(text)) return 'check';
  if (!awaited) return '';
  const names = calls(awaited[1]);
  const lastCall = names[names.length - 1];
  if (ACTIONS.has(lastCall)) return 'action';
  if (/^(?:const|let|var)\s/.test(text) && READS.has(lastCall)) return 'check';
  return '';
}

// Gives the one-shot checks of a test file's source: [{ line, text, after }].
export function oneShotChecks(src) {
  const found = [];
  let prev = null;
  for (const s of statements(blank(src))) {
    const k = kind(s.text);
    // A block's end parts what was before it from what follows; what awaits nothing (a
    // locator kept in a name, a loop's head) happens at once.
    if (s.text === '}') {
      prev = null;
      continue;
    }
    if (!k && !/\bawait\b/.test(s.text)) continue;
    if (k === 'check' && prev && (prev.kind === 'action' || prev.kind === 'sleep')) {
      found.push({ line: s.line, text: s.text, after: prev.kind, start: s.start, end: s.end });
    }
    prev = { ...s, kind: k };
  }
  return found;
}

test('the checker finds one-shot reads and leaves waits alone', () => {
  const cases = [
    // [what, source, lines found]
    ['a read straight after waitForURL',
      "await p.waitForURL(/x/);\nassert.equal(await p.locator('.on').textContent(), 'Home');", [2]],
    ['a read straight after a click, over lines',
      "await p.getByRole('link', { name: 'a;b' }).click();\nassert.deepEqual(\n  await p.locator('.on').allTextContents(),\n  ['a']);", [2]],
    ['a read kept in a name after a key', "await p.keyboard.press('Escape');\nconst v = await box.inputValue();", [2]],
    ['the address right after a click', "await a.click();\nassert.match(p.url(), /#\\/p\\//);", [2]],
    ['an axe check after a fixed sleep', 'await p.waitForTimeout(100);\nawait axeCheck(p, "x");', [2]],
    ['an assertion after a sleep', 'await sleep(200);\nassert.equal(await n(), 1);', [2]],
    ['a read after a locator is named', "await p.click('a');\nconst on = p.locator('.on');\nassert.equal(await on.count(), 1);", [3]],
    ['a read after a wait for the element', "await p.click('a');\nawait p.locator('.on').waitFor();\nassert.equal(await p.locator('.on').count(), 1);", []],
    ['expectSoon after an action', "await p.click('a');\nawait expectSoon(async () => assert.equal(await p.title(), 'x'));", []],
    ['an assertion without a read', "await p.click('a');\nassert.equal(n, 1);", []],
    ['a reply waited for', "await p.click('a');\nassert.equal((await reply).status(), 201);", []],
    ['a sleep inside a polling loop', 'for (;;) {\n  if (await ok()) break;\n  await sleep(50);\n}', []],
    ['an action inside a callback is not the statement before', "await expectSoon(async () => { await p.click('a'); });\nassert.equal(await n(), 1);", []],
    ['a read inside expectSoon after an action', "await p.click('a');\nawait expectSoon(async () => {\n  const v = await p.title();\n  assert.equal(v, 'x');\n});", []],
    ['a read inside a loop after an action', "await p.click('a');\nfor (const x of xs) {\n  assert.equal(await p.title(), x);\n}", [3]],
    ['comments and strings hold no statements', "await p.fill('x'); // then\n/* assert.equal(await a(), 1); */\nconst s = 'assert.equal(await a(), 1);';", []],
  ];
  for (const [what, src, lines] of cases) {
    assert.deepEqual(oneShotChecks(src).map((f) => f.line), lines, what);
  }
});

test('no browser test reads the page once straight after an action or a fixed sleep', () => {
  const bad = [];
  for (const name of readdirSync(here).filter((n) => n.endsWith('.test.mjs')).sort()) {
    if (name === 'waits.test.mjs') continue;
    for (const f of oneShotChecks(readFileSync(join(here, name), 'utf8'))) {
      bad.push(`${name}:${f.line}: after ${f.after === 'sleep' ? 'a fixed sleep' : 'an action'}: ${f.text.slice(0, 110)}`);
    }
  }
  assert.deepEqual(bad, [], 'checks that read once; wait with expectSoon or for the element instead');
});
