// The renderer on the engine: the engine itself, Tarn's forms on it (text/build.js), then the
// forms of text/forms/ (loaded last, so that theirs replace Tarn's for a token type they share).
// text/markdown.js loads this module and renders through it.

import { build, markdown, parse } from './engine.js';
import './build.js';
import './forms/index.js';

// Renders text into root. opts is {ctx, part, onTask, strict}: ctx (from mdContext) the context
// of the whole text, of which text is a part when part is set; the footnotes and link
// definitions it knows are known here too, so that a mark or a link in one part finds its note
// or its address in another.
export function renderInto(root, text, opts) {
  const env = { tarn: opts };
  // The link definitions of the whole text; the text's own come first, as markdown-it keeps the
  // first of a label.
  if (opts.part && opts.ctx.refs && opts.ctx.refs.size) {
    env.references = {};
    for (const [label, ref] of opts.ctx.refs) {
      const key = markdown.utils.normalizeReference(label);
      if (key && !env.references[key]) env.references[key] = { href: markdown.normalizeLink(ref.href), title: ref.title };
    }
  }
  if (opts.ctx && opts.ctx.notes.size) {
    const refs = {};
    for (const label of opts.ctx.notes.keys()) refs[':' + label] = -1;
    env.footnotes = { refs };
  }
  build(parse(text, env), env, root);
}

// Gives the tokens of one line's inline forms, flattened, each as [type, content].
function flat(line) {
  const out = [];
  const walk = (ts) => {
    for (const t of ts) {
      out.push([t.type, t.content]);
      if (t.children) walk(t.children);
    }
  };
  walk(markdown.parseInline(line, {})[0].children || []);
  return out;
}

// Gives a place at or after i where a long line may be cut without changing how what comes
// before renders: white space where the line cut there reads as the same forms as the whole
// line does, up to a text that the whole line's text there begins with (so no form that spans
// the cut is lost or shown as its marks). Places further on are tried, doubling the distance;
// the line's end when none serves.
export function safeCut(line, i) {
  const whole = flat(line);
  for (let step = 0, at = i; at < line.length; step = step ? step * 2 : 64, at = i + step) {
    const m = /\s/.exec(line.slice(at));
    if (!m) break;
    const cut = at + m.index;
    const part = flat(line.slice(0, cut));
    const same = part.every(([type, content], k) => {
      const w = whole[k];
      if (!w || w[0] !== type) return false;
      return content === w[1] || (k === part.length - 1 && w[1].startsWith(content));
    });
    if (same) return cut;
  }
  return line.length;
}
