// Tarn text boxes, measured and edited: lines and offsets, the caret's place on screen, and
// changes made through the browser's own editing so that they join its undo history.

import { fill, h } from '../core/toolkit.js';

const CARET_LINE_FALLBACK = 24; // line height when the box's cannot be read

// ---- text helpers ----

// Gives the offset of the start of the line that holds off.
export function lineStart(text, off) {
  return text.lastIndexOf('\n', off - 1) + 1;
}

// Gives the offset of the end of the line that holds off (before its line feed).
export function lineEnd(text, off) {
  const i = text.indexOf('\n', off);
  return i < 0 ? text.length : i;
}

// Raises an input event on a text box, as typing would.
export function announce(ta) {
  ta.dispatchEvent(new Event('input', { bubbles: true }));
}

// Tells whether a key event belongs to characters being composed by an input method.
export function composing(e) {
  return e.isComposing || e.keyCode === 229;
}

// Gives the text with the first task box on line idx set to ticked or cleared.
export function tickLine(text, idx, on) {
  const lines = text.split('\n');
  if (idx < 0 || idx >= lines.length) return text;
  lines[idx] = lines[idx].replace(/\[[ xX]\]/, on ? '[x]' : '[ ]');
  return lines.join('\n');
}

// Tells whether a click landed on something that acts by itself (a link, box or button).
export function clickOnControl(e) {
  return !!(e.target instanceof Element && e.target.closest('a, input, button, select, textarea'));
}

// ---- editing through the browser ----

// Replaces start..end of a text box with text through the browser's own editing, so the change
// joins the undo history and raises input like typing; falls back to setting the value.
export function replaceRange(ta, start, end, text) {
  ta.focus();
  ta.setSelectionRange(start, end);
  if (start === end && !text) return;
  let done = false;
  try {
    done = text ? document.execCommand('insertText', false, text)
      : document.execCommand('delete', false);
  } catch (e) {
    done = false;
  }
  if (done) return;
  ta.value = ta.value.slice(0, start) + text + ta.value.slice(end);
  const at = start + text.length;
  ta.setSelectionRange(at, at);
  announce(ta);
}

// The box styles that decide where its text wraps, copied onto the measuring mirror.
const MIRROR_STYLES = ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'lineHeight',
  'letterSpacing', 'paddingTop', 'paddingLeft', 'paddingRight', 'tabSize', 'wordSpacing'];

// Gives the caret's position at offset off inside a text box: x and y in pixels from the start
// of its text (padding excluded) and the line height. Measured with an off-screen copy that
// wraps like the box and holds the text before the caret followed by a marker.
export function caretXY(ta, off) {
  const cs = getComputedStyle(ta);
  const mirror = h('div', { class: 'mirror', 'aria-hidden': 'true' });
  for (const p of MIRROR_STYLES) mirror.style[p] = cs[p];
  const padL = parseFloat(cs.paddingLeft) || 0;
  const padR = parseFloat(cs.paddingRight) || 0;
  const padT = parseFloat(cs.paddingTop) || 0;
  mirror.style.boxSizing = 'content-box';
  mirror.style.width = Math.max(0, ta.clientWidth - padL - padR) + 'px';
  const mark = h('span', null, '|');
  fill(mirror, ta.value.slice(0, off), mark);
  document.body.appendChild(mirror);
  const x = mark.offsetLeft - padL;
  const y = mark.offsetTop - padT;
  mirror.remove();
  const lh = parseFloat(cs.lineHeight);
  return { x, y, lh: lh > 0 ? lh : CARET_LINE_FALLBACK };
}

// Gives the point below the caret at pos (from caretXY) of a text box, in pixels from the top
// left of host's padding box. Measured on screen: a box inside a run of the live view has that
// contained run, not the host, as its offset parent.
export function caretBelow(ta, pos, host) {
  const cs = getComputedStyle(ta);
  const r = ta.getBoundingClientRect();
  const hr = host.getBoundingClientRect();
  return {
    x: r.left - hr.left - host.clientLeft + host.scrollLeft + ta.clientLeft + (parseFloat(cs.paddingLeft) || 0) + pos.x,
    y: r.top - hr.top - host.clientTop + host.scrollTop + ta.clientTop + (parseFloat(cs.paddingTop) || 0) +
      pos.y + pos.lh - ta.scrollTop,
  };
}

// Puts text into a plain text box at offset at, keeping the person's caret or selection where
// it was in their text. In a box that has the focus the change joins its undo history.
export function insertInto(ta, at, text) {
  const pos = Math.max(0, Math.min(at, ta.value.length));
  const s = ta.selectionStart;
  const e = ta.selectionEnd;
  const shift = (x) => (x >= pos ? x + text.length : x);
  if (document.activeElement === ta) {
    replaceRange(ta, pos, pos, text);
  } else {
    ta.value = ta.value.slice(0, pos) + text + ta.value.slice(pos);
    announce(ta);
  }
  ta.setSelectionRange(shift(s), shift(e));
}

// Gives the number of bytes of a text in UTF-8, without making the bytes.
export function utf8Bytes(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// Makes a text box as tall as its content; a box not laid out yet keeps its one row.
export function growBox(box) {
  const y = window.scrollY;
  box.style.height = 'auto';
  if (box.scrollHeight) box.style.height = box.scrollHeight + 'px';
  if (window.scrollY !== y) window.scrollTo(window.scrollX, y);
}

// What a press's place on a rendering reads as text, and what it does not (labels, buttons,
// sizes and links back that the rendering adds to the text).
const ADDED = '.md-code-bar, button, .file-size, .fn-back, [aria-hidden="true"]';

// Gives where a press at (x, y) on the rendering row of block b (lines start..end of ls) lands
// in the text, as {line, col}: the rendered characters before the point are matched in order
// against the block's text, passing over the marks of its forms that the rendering leaves out.
// Gives null when the press is on no text or past the end of what is shown.
export function pressedPlace(row, ls, b, x, y) {
  let node = null;
  let off = 0;
  if (document.caretPositionFromPoint) {
    const pos = document.caretPositionFromPoint(x, y);
    if (pos) [node, off] = [pos.offsetNode, pos.offset];
  } else if (document.caretRangeFromPoint) {
    const r = document.caretRangeFromPoint(x, y);
    if (r) [node, off] = [r.startContainer, r.startOffset];
  }
  if (!node || node.nodeType !== Node.TEXT_NODE || !row.contains(node) || node.parentElement.closest(ADDED)) return null;
  let before = null;
  let shown = '';
  const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (n === node) before = shown + n.data.slice(0, off);
    if (!n.parentElement.closest(ADDED)) shown += n.data;
  }
  // A press past the last character shown goes to the block's end.
  if (before === null || before.length >= shown.replace(/\s+$/, '').length) return null;
  const text = ls.slice(b.start, b.end).join('\n');
  let at = 0;
  for (let k = 0; k < before.length; k++) {
    const j = text.indexOf(before[k], at);
    if (j >= 0) at = j + 1;
  }
  let line = b.start;
  while (line < b.end - 1 && at > ls[line].length) at -= ls[line++].length + 1;
  return { line, col: at };
}
