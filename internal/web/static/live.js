// Tarn live view: every line of a page rendered, except the block being edited, which is a
// small text box of its own. It owns no text: every change goes back into the editor's text box.

import { fill, h, inSelection } from './toolkit.js';
import { FENCE, md, mdContext, tableAt, tableEnd } from './markdown.js';
import {
  announce, caretPoint, caretXY, clickOnControl, composing, enhance, lineStart, TEXT_PLACEHOLDER, tickLine,
} from './editor.js';

// Gives the blocks of a text's lines: a fenced code block (to its closing fence, or to the end)
// is one block, every other line a block of its own. Each is {start, end, code}, end exclusive.
function liveBlocks(lines) {
  const out = [];
  for (let i = 0; i < lines.length;) {
    if (FENCE.test(lines[i])) {
      let j = i + 1;
      while (j < lines.length && !FENCE.test(lines[j])) j++;
      const end = Math.min(j + 1, lines.length);
      out.push({ start: i, end, code: true });
      i = end;
    } else if (tableAt(lines, i)) {
      // A table shows as a table only with its rows together, and is edited in one box like
      // a code block.
      const end = tableEnd(lines, i);
      out.push({ start: i, end, code: true });
      i = end;
    } else {
      out.push({ start: i, end: i + 1, code: false });
      i++;
    }
  }
  return out;
}

// Makes a text box as tall as its content; a box not laid out yet keeps its one row.
function growBox(box) {
  const y = window.scrollY;
  box.style.height = 'auto';
  if (box.scrollHeight) box.style.height = box.scrollHeight + 'px';
  if (window.scrollY !== y) window.scrollTo(window.scrollX, y);
}

// Makes the live view over the editor's text box ta: every line rendered, except the block
// being edited, which is a small text box of its own. It owns no text: every change is written
// back into ta and announced there.
export function makeLive(ta) {
  const el = h('div', { class: 'live', hidden: true });
  let active = null; // {start, col, focus}: the first line of the edited block; col a number or 'end'
  let box = null; // the editing box while a block is active
  let cur = null; // the edited block {start, end, code}
  let drawn = []; // the blocks as drawn; their lines are kept in step while the box grows
  // Where the caret was when focus last left the editing box, and what took the focus: a
  // mode button pressed straight from the box still counts as leaving from that place.
  let lastCaret = null;
  let leftTo = null;

  const lines = () => ta.value.split('\n');

  // Writes lines into the editor's text box and announces the change there.
  const writeBack = (ls) => {
    ta.value = ls.join('\n');
    announce(ta);
  };

  // Gives the offset in the whole text of the start of line n.
  const offsetOfLine = (ls, n) => {
    let off = 0;
    for (let i = 0; i < n; i++) off += ls[i].length + 1;
    return off;
  };

  const live = {
    el,
    // Edits the block that holds line n, with the caret at col (a number or 'end').
    activate(n, col, focus) {
      const ls = lines();
      const line = Math.max(0, Math.min(n, ls.length - 1));
      const b = liveBlocks(ls).find((x) => line >= x.start && line < x.end);
      let c = col;
      if (col !== 'end') {
        c = Math.max(0, Math.min(col || 0, ls[line].length));
        if (b.code) c += offsetOfLine(ls, line) - offsetOfLine(ls, b.start);
      }
      active = { start: b.start, col: c, focus: !!focus };
      draw();
    },
    // Edits at place {line, col, focus}; without a place, no block is active (an empty text
    // still opens its first line, without focus).
    show(place) {
      lastCaret = null;
      leftTo = null;
      if (place) {
        live.activate(place.line, place.col, place.focus);
        return;
      }
      active = null;
      draw();
    },
    // Ends editing without drawing.
    hide() {
      active = null;
      box = null;
      cur = null;
    },
    // Draws again, keeping the edited block.
    refresh() {
      if (active) {
        active.focus = !!box && document.activeElement === box;
        if (box) active.col = box.selectionStart;
      }
      draw();
    },
    // Gives the caret's offset in the whole text, or null when no block is active (or, when
    // focus went from the box straight to the element that has it now, the offset it had).
    caretOffset() {
      if (box && cur) return offsetOfLine(lines(), cur.start) + box.selectionStart;
      return leftTo && document.activeElement === leftTo ? lastCaret : null;
    },
    // Gives where offset off of the whole text is drawn, in pixels from the top left of el:
    // below the caret's place in the editing box, or below the rendered block holding it.
    pointAt(off) {
      const ls = lines();
      let n = 0;
      for (let start = 0; n < ls.length - 1 && start + ls[n].length < off; n++) start += ls[n].length + 1;
      const k = drawn.findIndex((x) => n >= x.start && n < x.end);
      const node = k < 0 ? null : el.children[k];
      if (!node) return null;
      if (node !== box || !cur) return { x: node.offsetLeft, y: node.offsetTop + node.offsetHeight };
      return caretPoint(box, Math.max(0, Math.min(off - offsetOfLine(ls, cur.start), box.value.length)));
    },
    // Makes the editing box as tall as its content.
    fit() {
      if (box) growBox(box);
    },
  };

  // Renders one block that is not being edited.
  const rendered = (b, text, ctx) => {
    const row = h('div', {
      class: 'live-line',
      onclick: (e) => {
        if (clickOnControl(e) || inSelection()) return;
        live.activate(b.end - 1, 'end', true);
      },
    });
    if (!text.trim()) return row;
    const out = md(text, (idx, on) => {
      active = null;
      writeBack(tickLine(ta.value, b.start + idx, on).split('\n'));
      draw();
    }, true, ctx);
    // Each line renders on its own, so a numbered item shows its own number.
    const num = /^\s*(\d+)[.)]\s/.exec(text);
    const ol = num && out.querySelector('ol');
    if (ol) ol.setAttribute('start', String(Number(num[1])));
    row.appendChild(out);
    return row;
  };

  // Makes the editing box for block b.
  const editing = (b, text) => {
    const e = h('textarea', {
      class: 'live-edit', rows: 1, 'aria-label': 'Editing', spellcheck: 'true',
      placeholder: ta.value === '' ? TEXT_PLACEHOLDER : null,
    });
    e.value = text;
    e.addEventListener('input', () => onInput(e));
    e.addEventListener('blur', (ev) => setTimeout(() => {
      if (e !== box || el.contains(document.activeElement)) return;
      lastCaret = live.caretOffset();
      leftTo = ev.relatedTarget;
      active = null;
      draw();
    }, 0));
    return e;
  };

  const draw = () => {
    const ls = lines();
    const blocks = liveBlocks(ls);
    // An empty text always offers its one line for writing.
    if (!active && ta.value === '') active = { start: 0, col: 0, focus: false };
    const b = active && blocks.find((x) => active.start >= x.start && active.start < x.end);
    if (active && !b) active = null;
    const kids = [];
    box = null;
    cur = null;
    // Page links to headings and footnote marks read the whole text, not only their line.
    const ctx = mdContext(ta.value);
    for (const x of blocks) {
      const text = ls.slice(x.start, x.end).join('\n');
      if (active && x === b) {
        cur = x;
        box = editing(x, text);
        kids.push(box);
      } else {
        kids.push(rendered(x, text, ctx));
      }
    }
    kids.push(h('div', {
      class: 'live-tail',
      onclick: () => {
        if (inSelection()) return;
        live.activate(lines().length - 1, 'end', true);
      },
    }));
    drawn = blocks;
    fill(el, kids);
    if (!box) return;
    enhance(box, el);
    box.addEventListener('keydown', onKey);
    growBox(box);
    if (!box.scrollHeight) requestAnimationFrame(() => box && growBox(box));
    if (active.focus) {
      const at = active.col === 'end' ? box.value.length : Math.min(active.col, box.value.length);
      box.focus({ preventScroll: true });
      box.setSelectionRange(at, at);
      box.scrollIntoView({ block: 'nearest' });
      active.focus = false;
    }
  };

  // Writes the edited block back; a line break outside a code block finishes the line above.
  const onInput = (e) => {
    if (e !== box || !cur) return;
    const ls = lines();
    const mine = e.value.split('\n');
    const delta = mine.length - (cur.end - cur.start);
    ls.splice(cur.start, cur.end - cur.start, ...mine);
    // The rendered blocks below move with the lines the box gained or lost, so a click on one
    // still edits the line it shows.
    for (const x of drawn) {
      if (x.start > cur.start) {
        x.start += delta;
        x.end += delta;
      }
    }
    cur.end += delta;
    writeBack(ls);
    growBox(e);
    if (cur.code || mine.length < 2) return;
    // Split once the current edit has finished, so a caret placed by it counts.
    const at = cur.start;
    queueMicrotask(() => {
      if (e !== box) return;
      const before = e.value.slice(0, e.selectionStart);
      const row = before.split('\n').length - 1;
      live.activate(at + row, before.length - before.lastIndexOf('\n') - 1, true);
    });
  };

  // Moves between blocks with the arrows, and joins lines with Backspace and Delete.
  const onKey = (e) => {
    if (e.defaultPrevented || composing(e) || e.target !== box) return;
    if (e.key === 'Escape') {
      box.blur();
      return;
    }
    if (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
    if (box.selectionStart !== box.selectionEnd) return;
    const ls = lines();
    const blocks = liveBlocks(ls);
    const i = blocks.findIndex((x) => x.start === cur.start);
    if (i < 0) return;
    const b = blocks[i];
    const prev = blocks[i - 1];
    const next = blocks[i + 1];
    const c = box.selectionStart;
    const len = box.value.length;
    const go = (n, col) => {
      e.preventDefault();
      live.activate(n, col, true);
    };
    const col = () => (b.code ? 0 : c - lineStart(box.value, c));
    // Joins one line block with the one below it, the caret where they meet.
    const join = (upper, lower) => {
      const at = ls[upper.start].length;
      ls.splice(upper.start, 2, ls[upper.start] + ls[lower.start]);
      e.preventDefault();
      writeBack(ls);
      live.activate(upper.start, at, true);
    };
    switch (e.key) {
      case 'ArrowUp': {
        if (!prev) return;
        const p = caretXY(box, c);
        if (p.y < p.lh / 2) go(prev.end - 1, col());
        return;
      }
      case 'ArrowDown': {
        if (!next) return;
        const p = caretXY(box, c);
        if (caretXY(box, len).y - p.y < p.lh / 2) go(next.start, col());
        return;
      }
      case 'ArrowLeft':
        if (prev && c === 0) go(prev.end - 1, 'end');
        return;
      case 'ArrowRight':
        if (next && c === len) go(next.start, 0);
        return;
      case 'Backspace': {
        if (!prev || c !== 0) return;
        if (b.code || prev.code) {
          go(prev.end - 1, 'end');
          return;
        }
        join(prev, b);
        return;
      }
      case 'Delete': {
        if (!next || c !== len) return;
        if (b.code || next.code) {
          go(next.start, 0);
          return;
        }
        join(b, next);
        return;
      }
      default:
    }
  };

  return live;
}
