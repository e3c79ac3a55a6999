// The Markdown engine's hook, run in Node: a plugin's token types are built by the builders it
// gives, opening tokens hold what comes up to their closing one, and a token type without a
// builder still shows its text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { load, loadMarkdown } from './markdown-node.mjs';

const { El } = loadMarkdown();
const engine = await load('text/engine.js');

// Gives an element tree as nested arrays: [tag, ...children], text as strings.
const shape = (el) => (typeof el === 'string' ? el : [el.tag, ...el.kids.map(shape)]);

function render(text) {
  const env = {};
  const root = new El('div');
  engine.build(engine.parse(text, env), env, root);
  return shape(root).slice(1);
}

// A plugin of two forms: "@word" as an inline token, and a line "::" opening a box around the
// paragraphs after it (its closing token at the end).
function demo(md) {
  md.inline.ruler.before('text', 'mention', (state, silent) => {
    const m = /^@(\w+)/.exec(state.src.slice(state.pos));
    if (!m || state.src.charCodeAt(state.pos) !== 0x40) return false;
    if (!silent) state.push('mention', '', 0).content = m[1];
    state.pos += m[0].length;
    return true;
  });
  md.core.ruler.push('box', (state) => {
    const i = state.tokens.findIndex((t) => t.type === 'inline' && t.content === '::');
    if (i < 1) return;
    state.tokens.splice(i - 1, 3, new state.Token('box_open', 'div', 1));
    state.tokens.push(new state.Token('box_close', 'div', -1));
  });
}

test('a plugin adds token types and their builders', () => {
  const before = render('hi @ann\n\n::\n\none *two*');
  engine.usePlugin(demo, {
    mention: (t) => {
      const b = new El('b');
      b.kids.push('@', t.content);
      return b;
    },
    box_open: () => {
      const inner = new El('section');
      const outer = new El('aside');
      outer.appendChild(inner);
      return [outer, inner];
    },
  });
  // Before: the forms are markdown-it's own paragraphs and text.
  assert.deepEqual(before, [['p', 'hi @ann'], ['p', '::'], ['p', 'one ', ['em', 'two']]]);
  assert.deepEqual(render('hi @ann\n\n::\n\none *two*'), [
    ['p', 'hi ', ['b', '@', 'ann']], ['aside', ['section', ['p', 'one ', ['em', 'two']]]],
  ]);
  // A type without a builder shows its text; an opening token without one leaves what it
  // holds in place.
  const paragraph = engine.builders.paragraph_open;
  delete engine.builders.mention;
  delete engine.builders.paragraph_open;
  assert.deepEqual(render('@ann\n\n::\n\nx'), ['ann', ['aside', ['section', 'x']]]);
  engine.builders.paragraph_open = paragraph;
});

test('a part of a text finds the link definitions and notes of the whole, and a definition read alone shows as written', () => {
  const { md, mdContext } = loadMarkdown();
  const whole = ['see [the docs][d] and a note[^n]', '', '[d]: https://docs.example/x "Docs"', '[^n]: the note'];
  const ctx = mdContext(whole);
  const first = md(whole[0], null, false, ctx);
  const link = first.kids[0].kids.find((k) => typeof k !== 'string' && k.tag === 'a');
  assert.equal(link.attrs.href, 'https://docs.example/x');
  assert.equal(link.attrs.title, 'Docs');
  assert.equal(first.textContent, 'see the docs and a note1');
  // In Live, the definition's own line shows its text; elsewhere it shows nothing, as CommonMark says.
  assert.equal(md(whole[2], null, false, ctx, { live: true }).textContent, whole[2]);
  assert.equal(md(whole[2], null, false, ctx).textContent, '');
});
