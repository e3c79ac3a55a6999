// The renderer against the CommonMark 0.31.2 examples (the commonmark-spec package) and GFM's
// extension examples (fixtures/gfm-extensions.txt), run in Node: each example's text is
// rendered by md() with strict line breaks, Tarn's own presentation is undone (heading levels,
// code and table boxes, classes), and the elements are written as HTML and compared with the
// example's HTML after both are normalised. The examples that differ by design are listed in
// one table below with the reason; every other example must match, and every listed one must
// still differ (so that the table never hides a mended difference).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import { load, loadMarkdown } from './markdown-node.mjs';

const { md, El } = loadMarkdown();
const markdown = await load('text/markdown.js');
const commonmark = createRequire(import.meta.url)('commonmark-spec');

// The GFM examples, read from the fixture as CommonMark's own test runner reads its examples.
function gfmExamples() {
  const text = readFileSync(new URL('fixtures/gfm-extensions.txt', import.meta.url), 'utf8');
  const fence = '`'.repeat(32);
  const out = [];
  const re = new RegExp(`^${fence} example\\n([\\s\\S]*?)^\\.\\n([\\s\\S]*?)^${fence}$`, 'gm');
  for (const m of text.matchAll(re)) {
    out.push({ number: out.length + 1, markdown: m[1], html: m[2] });
  }
  return out;
}

const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const VOID = new Set(['br', 'hr', 'img', 'input']);
const cls = (el) => (el.attrs.class || '').split(' ');

// Writes an element tree as the examples' HTML is written, Tarn's presentation undone.
function html(node) {
  if (typeof node === 'string') return escape(node);
  const kids = () => node.kids.map(html).join('');
  const c = cls(node);
  if (node.tag === 'div' && c.includes('md-code')) {
    const code = node.kids[1].kids[0];
    const lang = code.attrs.class ? ` class="${code.attrs.class}"` : '';
    const text = code.textContent;
    return `<pre><code${lang}>${escape(text)}${text ? '\n' : ''}</code></pre>`;
  }
  if (node.tag === 'div' && (c.includes('md-table') || c.includes('md') || c.includes('fn-body'))) return kids();
  if (/^h[3-6]$/.test(node.tag) && c.includes('md-h')) {
    const level = c.find((x) => /^md-h\d$/.test(x));
    const n = level ? Number(level.slice(4)) : Number(node.tag.slice(1)) - 2;
    return `<h${n}>${kids()}</h${n}>`;
  }
  // A link or picture the allow-list does not follow keeps its address as its title.
  if (node.tag === 'span' && c.includes('md-link-off')) return `<a href="${escape(node.attrs.title || '')}">${kids()}</a>`;
  if (node.tag === 'span' && c.includes('md-img-off')) return `<img alt="${escape(node.textContent)}" src="${escape(node.attrs.title || '')}">`;
  if (node.tag === 'span' && (c.includes('done') || (node.attrs.class === undefined && node.kids.length))) return kids();
  const attrs = [];
  const take = (k, as = k) => {
    if (node.attrs[k] !== undefined) attrs.push(` ${as}="${escape(node.attrs[k])}"`);
  };
  if (node.tag === 'a') {
    take('href');
    take('title');
  } else if (node.tag === 'ol') take('start');
  else if (node.tag === 'img') {
    take('src');
    take('alt');
  } else if (node.tag === 'th' || node.tag === 'td') {
    const al = c.find((x) => x.startsWith('al-'));
    if (al) attrs.push(` align="${al.slice(3)}"`);
  } else if (node.tag === 'input') {
    if (node.attrs.checked !== undefined) attrs.push(' checked=""');
    attrs.push(' disabled="" type="checkbox"');
    return `<input${attrs.sort().join('')}> `;
  } else if (node.tag === 'span' || node.tag === 'button') {
    attrs.push(` class="${node.attrs.class}"`);
  }
  const open = `<${node.tag}${attrs.sort().join('')}>`;
  return VOID.has(node.tag) ? open + kids() : open + kids() + `</${node.tag}>`;
}

// Normalises HTML as CommonMark's test runner does, in the main: white space between tags and at
// the ends of blocks dropped, attributes sorted, void elements written one way, and the
// characters that need no escape outside attributes written as themselves.
function normal(s) {
  return s
    .replace(/<([a-z0-9]+)((?:\s+[a-z-]+(?:="[^"]*")?)*)\s*\/?>/g, (m, tag, attrs) => {
      const list = (attrs.match(/[a-z-]+(?:="[^"]*")?/g) || []).map((a) => (a.includes('=') ? a : a + '=""'));
      return `<${tag}${list.sort().map((a) => ' ' + a).join('')}>`;
    })
    .replace(/\n<\/code>/g, '</code>')
    .replace(/<br>\n/g, '<br>')
    .replace(/\s*(<\/?(?:p|li|ul|ol|blockquote|h[1-6]|pre|table|thead|tbody|tr|th|td|hr|section|div)\b[^>]*>)\s*/g, '$1')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/&gt;/g, '>')
    .replace(/\s+$/, '');
}

// The examples that differ by design, by reason. Numbers are the examples' own (CommonMark)
// and their order in the fixture (GFM).
const BY_DESIGN = [
  {
    reason: 'raw HTML is shown as text: the engine reads no HTML, so no markup typed into a page runs or hides text',
    commonmark: [
      21, 31, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164,
      165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182,
      183, 184, 185, 186, 187, 188, 189, 190, 191, 201, 308, 309, 344, 475, 476, 477, 491, 494,
      524, 536, 613, 614, 615, 616, 617, 623, 625, 626, 627, 628, 629, 630, 631, 642, 643,
    ],
    gfm: [12, 22],
  },
  {
    reason: 'a link or picture whose address the allow-list does not follow (anything but http(s), this ' +
      'notebook\'s files and data: pictures) shows its text, with its address as its tooltip instead of its own title',
    commonmark: [
      22, 23, 32, 33, 192, 193, 194, 195, 196, 202, 217, 482, 505, 506, 509, 510, 527, 539, 542,
      543, 553, 554, 555, 556, 557, 558, 561, 572, 573, 576, 577, 579, 584, 585, 586, 587, 588,
      589, 591, 593,
    ],
    gfm: [],
  },
  { reason: '[[…]] is a link to a page', commonmark: [548, 559, 590], gfm: [] },
  { reason: '#word after a space or at the start is a tag', commonmark: [64], gfm: [] },
  { reason: 'a text that starts with a line "---" and has another such line holds its properties (front matter)', commonmark: [96, 98], gfm: [] },
  {
    reason: 'bare web and e-mail addresses are links (GFM\'s autolinks, which notes use), also where CommonMark alone keeps them text',
    commonmark: [602, 608, 611, 612],
    gfm: [],
  },
  {
    reason: 'pictures of other sites are never fetched (that would tell them who reads the page): they are links; ' +
      'the engine writes international host names in punycode',
    commonmark: [],
    gfm: [19],
  },
  {
    reason: 'footnotes are numbered across the whole page with one link back per note, and a note no mark uses is still shown',
    commonmark: [],
    gfm: [23, 24],
  },
  { reason: 'one tilde is no strikethrough (two are), as markdown-it reads it', commonmark: [], gfm: [17, 18] },
  {
    reason: 'markdown-it\'s bare addresses: one right after ~~ takes the closing tildes, and www. inside ~~ stays text',
    commonmark: [],
    gfm: [25],
  },
];

function render(text) {
  markdown.setStrictLineBreaks(true);
  try {
    const el = md(text);
    assert.ok(el instanceof El);
    return html(el);
  } finally {
    markdown.setStrictLineBreaks(false);
  }
}

// Gives the examples of a set that differ from the examples' HTML.
function differing(examples) {
  const out = new Map();
  for (const ex of examples) {
    if (ex.html.trim() === '<IGNORE>') continue;
    const got = normal(render(ex.markdown));
    const want = normal(ex.html);
    if (got !== want) out.set(ex.number, { markdown: ex.markdown, got, want });
  }
  return out;
}

const tabs = (list) => list.map((ex) => ({ ...ex, markdown: ex.markdown.replace(/→/g, '\t'), html: ex.html.replace(/→/g, '\t') }));
for (const [set, examples] of [['commonmark', tabs(commonmark.tests)], ['gfm', gfmExamples()]]) {
  test(`the ${set} examples render as their HTML says, but for the differences by design`, () => {
    const listed = new Map(BY_DESIGN.flatMap((d) => d[set].map((n) => [n, d.reason])));
    const diff = differing(examples);
    const unlisted = [...diff].filter(([n]) => !listed.has(n));
    const mended = [...listed.keys()].filter((n) => !diff.has(n));
    if (process.env.SHOW_DIFF) {
      for (const [n, d] of unlisted) process.stderr.write(`${set} ${n} ${JSON.stringify(d.markdown)}\n  got  ${JSON.stringify(d.got)}\n  want ${JSON.stringify(d.want)}\n`);
    }
    assert.deepEqual(unlisted.map(([n]) => n), [], 'examples that differ without a reason (SHOW_DIFF=1 shows them)');
    assert.deepEqual(mended, [], 'examples listed as differing that no longer do');
    assert.ok(examples.length > 20, 'the examples were read');
  });
}

test('without strict line breaks a single line end is a line break', () => {
  const el = md('one\ntwo');
  assert.deepEqual(el.kids[0].kids.map((k) => (typeof k === 'string' ? k : k.tag)), ['one', 'br', 'two']);
  markdown.setStrictLineBreaks(true);
  const strict = md('one\ntwo');
  markdown.setStrictLineBreaks(false);
  assert.deepEqual(strict.kids[0].kids, ['one', '\n', 'two']);
});
