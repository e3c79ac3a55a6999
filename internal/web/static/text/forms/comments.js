// Comments: "%%…%%" inside a line, or a block from a line that starts with "%%" to the line
// that ends with "%%". They are the writer's notes to themselves: hidden in View and on cards,
// shown (faint) in Live, where the text is being written.

import { h } from '../../core/toolkit.js';

const MARK = 0x25; // %

// Tells whether state's text has "%%" at pos.
function marks(src, pos) {
  return src.charCodeAt(pos) === MARK && src.charCodeAt(pos + 1) === MARK;
}

// The block rule: "%%" at a line's start opens a comment that ends at the first "%%" after it
// (on the same line or a later one); without one, the line is no comment.
function commentBlock(state, startLine, endLine, silent) {
  const start = state.bMarks[startLine] + state.tShift[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4 || !marks(state.src, start)) return false;
  let line = startLine;
  let from = start + 2;
  for (; line < endLine; line++) {
    const lineStart = line === startLine ? from : state.bMarks[line] + state.tShift[line];
    const lineEnd = state.eMarks[line];
    const close = state.src.slice(lineStart, lineEnd).indexOf('%%');
    if (close >= 0) {
      // Text after the closing marks makes the line a paragraph holding an inline comment.
      if (state.src.slice(lineStart + close + 2, lineEnd).trim()) return false;
      break;
    }
    if (line > startLine && state.sCount[line] < state.blkIndent) return false;
  }
  if (line >= endLine) return false;
  if (silent) return true;
  const token = state.push('comment_block', '', 0);
  token.block = true;
  token.map = [startLine, line + 1];
  token.content = state.src.slice(start + 2, state.eMarks[line]).replace(/%%\s*$/, '');
  token.markup = '%%';
  state.line = line + 1;
  return true;
}

// The inline rule: "%%…%%" within a paragraph (it may cross its lines).
function commentInline(state, silent) {
  if (!marks(state.src, state.pos)) return false;
  const close = state.src.indexOf('%%', state.pos + 2);
  if (close < 0) return false;
  if (!silent) {
    const token = state.push('comment_inline', '', 0);
    token.content = state.src.slice(state.pos + 2, close);
    token.markup = '%%';
  }
  state.pos = close + 2;
  return true;
}

// The markdown-it plugin.
export function comments(md) {
  md.block.ruler.before('paragraph', 'comment_block', commentBlock, { alt: ['paragraph', 'blockquote', 'list'] });
  md.inline.ruler.before('emphasis', 'comment_inline', commentInline);
}

// Shows a comment only where the text is being written (env.tarn.live).
const shown = (env) => !!(env && env.tarn && env.tarn.live);
export const commentBuilders = {
  comment_inline: (t, env) => (shown(env) ? h('span', { class: 'md-comment' }, '%%' + t.content + '%%') : null),
  comment_block: (t, env) => (shown(env) ? h('div', { class: 'md-comment' }, '%%' + t.content + '%%') : null),
};
