// Maths: "$…$" inside a line and "$$…$$" as a block (or inside a line), typeset with KaTeX,
// which is fetched only when a text holds maths. Until it has come, and when it refuses a
// formula, the formula shows as code (with KaTeX's message when refused).

import { h, loadOnce } from '../../core/toolkit.js';

const DOLLAR = 0x24;

// "$…$": the formula neither starts nor ends with a space, and the closing "$" is not followed
// by a digit (so "$5 and $6" stays text); "$$…$$" inside a line is shown as a display formula.
function mathInline(state, silent) {
  const src = state.src;
  const start = state.pos;
  if (src.charCodeAt(start) !== DOLLAR) return false;
  const display = src.charCodeAt(start + 1) === DOLLAR;
  const open = display ? 2 : 1;
  let end = start + open;
  for (;;) {
    end = src.indexOf(display ? '$$' : '$', end);
    if (end < 0) return false;
    if (src.charCodeAt(end - 1) === 0x5c) {
      end++;
      continue;
    }
    break;
  }
  const body = src.slice(start + open, end);
  if (!body.trim()) return false;
  if (!display) {
    if (/^\s|\s$/.test(body)) return false;
    const after = src.charCodeAt(end + 1);
    if (after >= 0x30 && after <= 0x39) return false;
  }
  if (!silent) {
    const token = state.push('math_inline', 'span', 0);
    token.content = body;
    token.markup = display ? '$$' : '$';
    token.meta = { display };
  }
  state.pos = end + open;
  return true;
}

// "$$" at a line's start opens a block formula that ends at the first line ending with "$$"
// (the same line for "$$x$$").
function mathBlock(state, startLine, endLine, silent) {
  const start = state.bMarks[startLine] + state.tShift[startLine];
  const lineEnd = state.eMarks[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  if (state.src.slice(start, start + 2) !== '$$') return false;
  const first = state.src.slice(start + 2, lineEnd);
  let body;
  let line = startLine;
  if (first.trim().endsWith('$$')) {
    body = first.trim().slice(0, -2);
  } else {
    const lines = [first];
    for (line = startLine + 1; line < endLine; line++) {
      if (state.sCount[line] < state.blkIndent && state.src.slice(state.bMarks[line], state.eMarks[line]).trim()) {
        return false;
      }
      const text = state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line]);
      if (text.trimEnd().endsWith('$$')) {
        lines.push(text.trimEnd().slice(0, -2));
        break;
      }
      lines.push(text);
    }
    if (line >= endLine) return false;
    body = lines.join('\n');
  }
  if (!body.trim()) return false;
  if (silent) return true;
  const token = state.push('math_block', 'div', 0);
  token.block = true;
  token.content = body.trim();
  token.map = [startLine, line + 1];
  token.markup = '$$';
  state.line = line + 1;
  return true;
}

// The markdown-it plugin.
export function maths(md) {
  md.block.ruler.before('fence', 'math_block', mathBlock, { alt: ['paragraph', 'blockquote', 'list'] });
  md.inline.ruler.after('escape', 'math_inline', mathInline);
}

// KaTeX and its style sheet, fetched the first time a formula is shown.
let katex = null;
const loadKatex = loadOnce(() => new Promise((resolve, reject) => {
  document.head.appendChild(h('link', { rel: 'stylesheet', href: '/vendor/katex/katex.min.css' }));
  const script = h('script', { src: '/vendor/katex/katex.min.js' });
  script.onload = () => {
    katex = globalThis.katex || null;
    if (katex) resolve(katex);
    else reject(new Error('no typesetter'));
  };
  script.onerror = () => {
    script.remove();
    reject(new Error('could not load the typesetter'));
  };
  document.head.appendChild(script);
}));

// Typesets tex into el, or shows it as code with KaTeX's message.
function typeset(el, tex, display) {
  try {
    katex.render(tex, el, { displayMode: display, throwOnError: true, output: 'htmlAndMathml', trust: false, strict: 'ignore' });
    el.classList.add('typeset');
  } catch (e) {
    el.replaceChildren(h('code', null, tex), h('span', { class: 'math-error', role: 'note' }, String(e && e.message || e)));
    el.classList.add('refused');
  }
}

// Makes the element of a formula: typeset at once when KaTeX is here, else as code until it is.
function formula(tex, display) {
  const el = h(display ? 'div' : 'span', { class: display ? 'math math-display' : 'math math-inline' });
  if (katex) typeset(el, tex, display);
  else {
    el.appendChild(h('code', null, tex));
    loadKatex().then(() => typeset(el, tex, display), () => {});
  }
  return el;
}

export const mathBuilders = {
  math_inline: (t) => formula(t.content, t.meta.display),
  math_block: (t) => formula(t.content, true),
};
