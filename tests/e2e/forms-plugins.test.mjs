// The forms people bring from other notebooks, read by the engine in Node: which texts become
// callouts, comments, formulas, properties and named blocks, and which stay what they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';

import { load } from './markdown-node.mjs';

const engine = await load('text/engine.js');
await load('text/forms/index.js');
const { calloutKind } = await load('text/forms/callouts.js');
const { readProperties } = await load('text/forms/properties.js');
const engineForms = await load('text/forms/names.js');
const embedsModule = await load('text/forms/embeds.js');
const yaml = await import('../../internal/web/vendor/node_modules/yaml/browser/dist/index.js');

// Gives a text's block tokens in one line: an opening token as its type (without "_open") and
// what it holds in brackets, an inline token as its text in quotes (children that are not text
// after it as {type:content}), other tokens as type:content. Attributes and callout kinds show
// after the type.
function outline(text) {
  const parts = [];
  const tokens = engine.parse(text, {});
  for (const t of tokens) {
    if (t.nesting === -1) {
      parts.push(')');
      continue;
    }
    let name = t.type.replace(/_open$/, '');
    if (t.type === 'paragraph_open' && t.hidden) name = 'tight';
    if (t.meta && t.meta.kind) name += `[${t.meta.kind}${t.meta.fold}]`;
    if (t.attrs) name += t.attrs.map(([k, v]) => `{${k}=${v}}`).join('');
    if (t.nesting === 1) parts.push(name + '(');
    else if (t.type === 'inline') {
      const inner = (t.children || []).filter((c) => c.type !== 'text' && c.type !== 'softbreak');
      parts.push(JSON.stringify(t.content) + inner.map((c) => `{${c.type}:${c.content}}`).join(''));
    } else parts.push(`${name}:${JSON.stringify(t.content)}`);
  }
  return parts.join(' ').replace(/\( /g, '(').replace(/ \)/g, ')');
}

test('callouts: types, folds, titles, nesting and what stays a quote', () => {
  const cases = [
    ['a type and a title; the rest of the quote is its body', '> [!tip] Read this\n> body *here*',
      'callout[tip](callout_title[tip]("Read this") callout_body[tip](paragraph("body *here*"{em_open:}{em_close:})))'],
    ['no title: the type, capitalised', '> [!WARNING]\n> careful',
      'callout[warning](callout_title[warning]("Warning") callout_body[warning](paragraph("careful")))'],
    ['closed and open folds', '> [!faq]- Why?\n> because\n\n> [!done]+ Done',
      'callout[question-](callout_title[question-]("Why?") callout_body[question-](paragraph("because"))) ' +
      'callout[success+](callout_title[success+]("Done") callout_body[success+]())'],
    ['an unknown type is a note', '> [!recipe] Soup',
      'callout[note](callout_title[note]("Soup") callout_body[note]())'],
    ['nested callouts, a list inside', '> [!info] Outer\n> > [!bug] Inner\n> > - one\n> > - two',
      'callout[info](callout_title[info]("Outer") callout_body[info](callout[bug](callout_title[bug]("Inner") ' +
      'callout_body[bug](bullet_list(list_item(tight("one")) list_item(tight("two")))))))'],
    ['a title holds inline forms', '> [!note] A **bold** title',
      'callout[note](callout_title[note]("A **bold** title"{strong_open:}{strong_close:}) callout_body[note]())'],
    ['the marker not first, or with a space inside, stays a quote', '> see [!tip] here\n\n> [! tip] no',
      'blockquote(paragraph("see [!tip] here")) blockquote(paragraph("[! tip] no"))'],
    ['in code it is code', '```\n> [!tip] x\n```', 'fence:"> [!tip] x\\n"'],
  ];
  for (const [what, text, want] of cases) assert.equal(outline(text), want, what);
  // Every alias names its kind.
  const aliases = {
    note: 'note', summary: 'abstract', tldr: 'abstract', abstract: 'abstract', info: 'info', todo: 'todo',
    hint: 'tip', important: 'tip', check: 'success', help: 'question', caution: 'warning',
    attention: 'warning', fail: 'failure', missing: 'failure', error: 'danger', danger: 'danger',
    bug: 'bug', example: 'example', cite: 'quote', quote: 'quote', Tip: 'tip', nonsense: 'note',
  };
  for (const [word, kind] of Object.entries(aliases)) assert.equal(calloutKind(word), kind, word);
});

test('comments: inline, across lines and as blocks; unclosed marks stay text', () => {
  const cases = [
    ['inline', 'before %%hidden%% after', '"before %%hidden%% after"{comment_inline:hidden}'],
    ['across the lines of a paragraph', 'a %%one\ntwo%% b', '"a %%one\\ntwo%% b"{comment_inline:one\ntwo}'],
    ['a block across blank lines', 'top\n\n%%\nsecret\n\nmore\n%%\n\nafter',
      'paragraph("top") comment_block:"\\nsecret\\n\\nmore\\n" paragraph("after")'],
    ['a block on one line', '%% just this %%', 'comment_block:" just this "'],
    ['a line starting with a comment and going on is a paragraph', '%%a%% b', 'paragraph("%%a%% b"{comment_inline:a})'],
    ['unclosed', 'a %% b', 'paragraph("a %% b")'],
    ['in code it is code', '`%%x%%`', 'paragraph("`%%x%%`"{code_inline:%%x%%})'],
  ];
  for (const [what, text, want] of cases) {
    const got = outline(text);
    assert.ok(got.includes(want), `${what}: ${got}`);
  }
});

test('maths: inline and block formulas, prices and escapes stay text', () => {
  const cases = [
    ['inline', 'so $x^2$ holds', 'paragraph("so $x^2$ holds"{math_inline:x^2})'],
    ['a display formula inside a line', 'then $$a+b$$ too', 'paragraph("then $$a+b$$ too"{math_inline:a+b})'],
    ['prices', 'from $5 to $6', 'paragraph("from $5 to $6")'],
    ['spaces inside the marks', '$ x $ and $y $', 'paragraph("$ x $ and $y $")'],
    ['an escaped dollar', 'a \\$x$ b', 'paragraph("a \\\\$x$ b")'],
    ['a block over lines', '$$\n\\sum_i x_i\n$$\nafter', 'math_block:"\\\\sum_i x_i" paragraph("after")'],
    ['a block on one line', '$$e=mc^2$$', 'math_block:"e=mc^2"'],
    ['in a list item', '- $$\n  x\n  $$', 'bullet_list(list_item(math_block:"x"))'],
    ['unclosed block stays text', '$$\nx', 'paragraph("$$\\nx")'],
    ['in code it is code', '`$x$`', 'paragraph("`$x$`"{code_inline:$x$})'],
  ];
  for (const [what, text, want] of cases) assert.equal(outline(text), want, what);
});

test('properties: front matter only at the very top', () => {
  const cases = [
    ['front matter', '---\ntitle: A\ntags: [x]\n---\nbody', 'front_matter:"title: A\\ntags: [x]" paragraph("body")'],
    ['closed with dots', '---\na: 1\n...\n', 'front_matter:"a: 1"'],
    ['empty', '---\n---\nbody', 'front_matter:"" paragraph("body")'],
    ['never closed: a rule, then text', '---\na: 1', 'hr:"" paragraph("a: 1")'],
    ['not at the top: a rule and a heading', 'text\n\n---\na: 1\n---', 'paragraph("text") hr:"" heading("a: 1")'],
    ['a space before the first line', ' ---\na: 1\n---', 'hr:"" heading("a: 1")'],
  ];
  for (const [what, text, want] of cases) assert.equal(outline(text), want, what);
});

test('properties: YAML read into pairs, or the reason it is not valid', () => {
  const cases = [
    ['scalars, lists and dates', 'title: Trip\ntags:\n  - travel\n  - food\ncreated: 2027-01-04\ndone: true\nn: 3',
      { pairs: [['title', 'Trip'], ['tags', ['travel', 'food']], ['created', '2027-01-04'], ['done', true], ['n', 3]] }],
    ['nothing', '', { pairs: [] }],
    ['not a map', '- a\n- b', { error: 'Properties are a list of "key: value" lines' }],
    ['a key twice', 'a: 1\na: 2', { error: /unique/i }],
    ['an unclosed list', 'a: [1, 2', { error: /./ }],
    ['a tab for indentation', 'a:\n\t- b', { error: /./ }],
  ];
  for (const [what, text, want] of cases) {
    const got = readProperties(yaml, text);
    if (want.error instanceof RegExp) assert.match(got.error || '', want.error, what);
    else assert.deepEqual(got, want, what);
  }
  // An alias bomb stops instead of growing without end.
  const bomb = 'a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n' +
    'c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n' +
    'e: [*d, *d, *d, *d, *d, *d, *d, *d, *d]';
  assert.ok(readProperties(yaml, bomb).error);
});

test('block names: taken off the end of paragraphs and list items as their anchors', () => {
  const cases = [
    ['a paragraph', 'some text ^abc-1', 'paragraph{id=block-abc-1}("some text ^abc-1")'],
    ['a name on its own last line', 'line one\n^n2', 'paragraph{id=block-n2}("line one\\n^n2")'],
    ['a list item', '- one ^i1\n- two', 'bullet_list(list_item{id=block-i1}(tight("one ^i1")) list_item(tight("two")))'],
    ['inside a word it is text', 'a^b and x^2', 'paragraph("a^b and x^2")'],
    ['not at the end', 'a ^id b', 'paragraph("a ^id b")'],
    ['after code it is still a name', '`x` ^c', 'paragraph{id=block-c}("`x` ^c"{code_inline:x})'],
  ];
  for (const [what, text, want] of cases) assert.equal(outline(text), want, what);
  // The name leaves the text.
  const [, inline] = engine.parse('keep this ^gone', {});
  assert.deepEqual(inline.children.map((c) => c.content), ['keep this']);
});

test('embeds: names, sections, blocks, labels, sizes and escaped bars', () => {
  const { linkParts } = engineForms;
  const cases = [
    ['a page', '![[Trip]]', { name: 'Trip', anchor: '', label: null }],
    ['a section', '![[Trip#Day two]]', { name: 'Trip', anchor: 'Day two', label: null }],
    ['a block', '![[Trip#^b1]]', { name: 'Trip', anchor: '^b1', label: null }],
    ['a picture with a width', '![[pic.png|300]]', { name: 'pic.png', anchor: '', label: '300' }],
    ['an escaped bar, as in a table cell', '![[pic.png\\|300x200]]', { name: 'pic.png', anchor: '', label: '300x200' }],
  ];
  for (const [what, text, want] of cases) {
    const [, inline] = engine.parse(text, {});
    const got = inline.children.filter((c) => c.type === 'embed');
    assert.equal(got.length, 1, what);
    assert.deepEqual(got[0].meta, want, what);
  }
  for (const [what, text] of [['unclosed', '![[Trip'], ['empty', '![[]]'], ['in code', '`![[x]]`'],
    ['a link, not an embed', '[[Trip]]']]) {
    const [, inline] = engine.parse(text, {});
    assert.ok(!inline.children.some((c) => c.type === 'embed'), what);
  }
  assert.deepEqual(linkParts('Plan\\|the plan'), { name: 'Plan', anchor: '', label: 'the plan' });
  assert.deepEqual(linkParts('Plan#^x|y|z'), { name: 'Plan', anchor: '^x', label: 'y|z' });
  // In a table the cell's escaped bar reaches the embed as the bar.
  const rows = engine.parse('| a |\n|---|\n| ![[pic.png\\|120]] |', {});
  const cell = rows.find((t) => t.type === 'inline' && t.content.includes('pic'));
  assert.deepEqual(cell.children.find((c) => c.type === 'embed').meta, { name: 'pic.png', anchor: '', label: '120' });
  // A picture's own text may end with its size.
  const sizes = [['![cat|300](/api/files/a)', { width: 300, height: null }, 'cat'],
    ['![cat|300x200](/api/files/a)', { width: 300, height: 200 }, 'cat'],
    ['![a|b](/api/files/a)', null, 'a|b']];
  for (const [text, size, alt] of sizes) {
    const img = engine.parse(text, {})[1].children[0];
    assert.deepEqual((img.meta && img.meta.size) || null, size, text);
    assert.equal(img.children.map((c) => c.content).join(''), alt, text);
  }
});

test('embeds: the part of a page an anchor names', () => {
  const { embeddedPart } = embedsModule;
  const text = '---\na: 1\n---\n# Top\nintro\n## Day one\nfirst ^p1\n### Morning\nearly\n## Day two\n- x ^li\n- y\n# Next';
  const part = (anchor) => {
    const got = embeddedPart(engine.parse(text, {}), anchor);
    return got && got.filter((t) => t.type === 'inline').map((t) => t.content);
  };
  assert.deepEqual(part('Day one'), ['Day one', 'first ^p1', 'Morning', 'early']);
  assert.deepEqual(part('day ONE'), ['Day one', 'first ^p1', 'Morning', 'early']);
  assert.deepEqual(part('Top'), ['Top', 'intro', 'Day one', 'first ^p1', 'Morning', 'early', 'Day two', 'x ^li', 'y']);
  assert.deepEqual(part('^p1'), ['first ^p1']);
  assert.deepEqual(part('^li'), ['x ^li']);
  assert.equal(part('Nowhere'), null);
  assert.equal(part('^none'), null);
  assert.ok(!embeddedPart(engine.parse(text, {}), '').some((t) => t.type === 'front_matter'));
});

// Lines of openings that never close, twice the size of the largest page: read in one pass, a
// cost that grows with the square of the length (minutes here) cannot hide inside the bound.
// They are read in a worker, so that the bound holds while a reading takes too long.
test('openings without an end are read in one pass and stay text', { timeout: 30000 }, async (t) => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    (async () => {
      const { load } = await import(${JSON.stringify(new URL('./markdown-node.mjs', import.meta.url).href)});
      const engine = await load('text/engine.js');
      await load('text/forms/index.js');
      const n = 4 * 1024 * 1024;
      const found = {};
      for (const unit of ['![[', '![[a|', '$a ', '> [!x', '^a ']) {
        const tokens = engine.parse(unit.repeat(Math.ceil(n / unit.length)), {});
        const kinds = new Set(tokens.filter((t) => t.type === 'inline').flatMap((t) => t.children.map((c) => c.type)));
        found[unit] = ['embed', 'math_inline', 'comment_inline'].filter((k) => kinds.has(k));
      }
      parentPort.postMessage(found);
    })();
  `, { eval: true });
  t.after(() => worker.terminate());
  const found = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  for (const [unit, kinds] of Object.entries(found)) assert.deepEqual(kinds, [], unit);
});
