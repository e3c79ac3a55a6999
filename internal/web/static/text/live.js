// Tarn live view: every line of a page rendered, except the block being edited, which is a
// small text box of its own. It owns no text: every change goes back into the editor's text box.

import { h, inSelection } from '../core/toolkit.js';
import { enhance, TEXT_PLACEHOLDER } from './aids.js';
import { indentOf, liveBlocks, renderKey, replay } from './blocks.js';
import {
  announce, caretBelow, caretXY, clickOnControl, composing, growBox, lineStart, pressedPlace, tickLine,
} from './caret.js';
import { engineReady, md, mdContext, rendersAtOnce } from './markdown.js';
import { changeOf, makeHistory } from './undo.js';

const LONG_PRESS_MS = 500; // a touch held this long on a link follows it
const PRESS_SLOP = 10; // pixels a long press may move
// The keys that may move from one block to the next or join two.
const EDGE_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Backspace', 'Delete']);
const CHUNK = 48; // the number of blocks in a run of the view (see place in makeLive)



// Makes the live view over the editor's text box ta; every change is written back into ta and
// announced there.
export function makeLive(ta) {
  const el = h('div', { class: 'live', hidden: true });
  let active = null; // {start, col, focus}: the first line of the edited block; col a number or 'end'
  let box = null; // the editing box while a block is active
  let cur = null; // the edited block {start, end, code}
  // The blocks as drawn, in order, each {start, end, code, node, key, row}: node is its element
  // (the box for the edited one), key what its rendering was made from, row the rendering the
  // box replaced. Their lines are kept in step while the box grows.
  let drawn = [];
  const blockOf = new WeakMap(); // a rendered element -> its entry in drawn
  const made = new WeakMap(); // a rendered element -> {key, fx}: what it was made from and did
  // Where the caret was when focus last left the editing box, and what took the focus: a
  // mode button pressed straight from the box still counts as leaving from that place.
  let lastCaret = null;
  let leftTo = null;

  // Writing a long text into a text box costs milliseconds, so a change made here is written
  // into ta once the frame that shows it is drawn, or as soon as anything reads ta's value,
  // whichever comes first: every reader still gets the text as it stands.
  const own = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
  let unwritten = null; // the lines of a change not written into ta yet
  let settling = false;
  const settle = () => {
    settling = false;
    if (!unwritten) return;
    const ls = unwritten;
    unwritten = null;
    own.set.call(ta, ls.join('\n'));
  };
  Object.defineProperty(ta, 'value', {
    configurable: true,
    get() {
      settle();
      return own.get.call(ta);
    },
    set(v) {
      settle();
      const old = own.get.call(ta);
      own.set.call(ta, v);
      // A text replaced from elsewhere (another version, a restored draft) is a step too.
      if (left === null) noteChange(old, own.get.call(ta), 'other');
    },
  });

  const history = makeHistory();
  let left = null; // the text when the live view was last left; null while it is shown
  let selBefore = null; // the editing box's selection before its pending input

  // Records the change from old to now (whole texts), the caret after it at its end.
  const noteChange = (old, now, kind) => {
    if (old === now) return;
    const c = changeOf(old, now);
    history.record({ ...c, sel: [c.at, c.at + c.del.length], after: c.at + c.ins.length, kind, time: Date.now() });
  };

  // Gives the text's lines; a caller that changes them writes them back.
  const lines = () => unwritten || own.get.call(ta).split('\n');

  // Writes lines into the editor's text box and announces the change there.
  const writeBack = (ls) => {
    unwritten = ls;
    announce(ta);
    if (settling) return;
    settling = true;
    requestAnimationFrame(() => setTimeout(settle, 0));
  };

  // Gives the offset in the whole text of the start of line n.
  const offsetOfLine = (ls, n) => {
    let off = 0;
    for (let i = 0; i < n; i++) off += ls[i].length + 1;
    return off;
  };

  const tail = h('div', {
    class: 'live-tail',
    onclick: () => {
      if (inSelection()) return;
      live.activate(lines().length - 1, 'end', true);
    },
  });
  const runs = h('div', { class: 'live-runs' });
  el.append(runs, tail);
  let pop = null; // the suggestion list of the editing box

  const live = {
    el,
    // Edits the block that holds line n, with the caret at col (a number or 'end').
    activate(n, col, focus) {
      const ls = lines();
      const line = Math.max(0, Math.min(n, ls.length - 1));
      const blocks = liveBlocks(ls);
      const b = blocks.find((x) => line >= x.start && line < x.end);
      let c = col;
      if (col !== 'end') {
        c = Math.max(0, Math.min(col || 0, ls[line].length));
        if (b.code) c += offsetOfLine(ls, line) - offsetOfLine(ls, b.start);
      }
      active = { start: b.start, col: c, focus: !!focus };
      draw({ ls, blocks });
    },
    // Edits at place {line, col, focus}; without a place, no block is active (an empty text
    // still opens its first line, without focus).
    show(place) {
      lastCaret = null;
      leftTo = null;
      // What was changed while the view was away (in Edit mode) is one step.
      if (left !== null) noteChange(left, own.get.call(ta), 'other');
      left = null;
      if (place) {
        live.activate(place.line, place.col, place.focus);
        return;
      }
      active = null;
      draw();
    },
    // Ends editing without drawing.
    hide() {
      settle();
      left = own.get.call(ta);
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
      const x = drawn.find((b) => n >= b.start && n < b.end);
      if (!x) return null;
      if (x.node !== box || !cur) {
        const r = x.node.getBoundingClientRect();
        const base = el.getBoundingClientRect();
        return { x: r.left - base.left, y: r.bottom - base.top };
      }
      return caretBelow(box, caretXY(box, Math.max(0, Math.min(off - offsetOfLine(ls, cur.start), box.value.length))), el);
    },
    // Makes the editing box as tall as its content.
    fit() {
      if (box) growBox(box);
    },
  };

  // Renders one block that is not being edited. Its events ask for the block's place when they
  // happen, since lines added or removed above move it.
  const rendered = (text, ctx) => {
    const row = h('div', {
      class: 'live-line',
      onclick: (e) => {
        if (clickOnControl(e) || inSelection()) return;
        const b = blockOf.get(row);
        const at = pressedPlace(row, lines(), b, e.clientX, e.clientY); // the caret where pressed
        live.activate(at ? at.line : b.end - 1, at ? at.col : 'end', true);
      },
    });
    if (!text.trim()) return row;
    const indent = indentOf(text); // a nested item keeps its indent; alone, four spaces are code
    if (indent) row.classList.add('ind-' + indent.level);
    const out = md(indent ? indent.rest : text, (idx, on) => {
      active = null;
      const was = ta.value;
      const now = tickLine(was, blockOf.get(row).start + idx, on);
      noteChange(was, now, 'other');
      writeBack(now.split('\n'));
      draw();
    }, true, ctx, { live: true });
    row.appendChild(out);
    return row;
  };

  // Makes the editing box for block b.
  const editing = (text, empty) => {
    const e = h('textarea', {
      class: 'live-edit', rows: 1, 'aria-label': 'Editing', spellcheck: 'true',
      placeholder: empty ? TEXT_PLACEHOLDER : null,
    });
    e.value = text;
    e.addEventListener('beforeinput', () => {
      selBefore = [e.selectionStart, e.selectionEnd];
    });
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

  // Draws the blocks, keeping the element of every block whose rendering would come out the
  // same: only the blocks that changed are rendered again, and the page's other elements stay.
  const draw = (given) => {
    if (!rendersAtOnce()) engineReady.then(() => left === null && live.refresh()); // kept none yet
    const ls = given ? given.ls : lines();
    const blocks = given ? given.blocks : liveBlocks(ls);
    // An empty text always offers its one line for writing.
    const empty = ls.length === 1 && ls[0] === '';
    if (!active && empty) active = { start: 0, col: 0, focus: false };
    const b = active && blocks.find((x) => active.start >= x.start && active.start < x.end);
    if (active && !b) active = null;
    box = null;
    cur = null;
    // Page links to headings and footnote marks read the whole text, not only their line.
    const ctx = mdContext(ls);
    const env = { ctx, shared: null };
    // The elements drawn before: those at the same place, or as far from the end, are tried
    // first; the others by what they were made from, in page order, once one is needed.
    const old = drawn;
    const shift = old.length - blocks.length;
    const kept = (x) => x.row || x.node;
    const taken = new Set();
    let pool = null; // key -> {nodes, next}
    const fromPool = (key) => {
      if (!pool) {
        pool = new Map();
        for (const x of old) {
          const m = made.get(kept(x));
          if (!m) continue;
          const got = pool.get(m.key);
          if (got) got.nodes.push(kept(x));
          else pool.set(m.key, { nodes: [kept(x)], next: 0 });
        }
      }
      const got = pool.get(key);
      while (got && got.next < got.nodes.length) {
        const n = got.nodes[got.next++];
        if (!taken.has(n)) return n;
      }
      return null;
    };
    const at = (i, key) => {
      const x = old[i];
      const n = x && kept(x);
      const m = n && made.get(n);
      return m && m.key === key && !taken.has(n) ? n : null;
    };
    blocks.forEach((x, i) => {
      const text = x.end - x.start === 1 ? ls[x.start] : ls.slice(x.start, x.end).join('\n');
      x.key = renderKey(text, env);
      let node = at(i, x.key) || at(i + shift, x.key) || fromPool(x.key);
      if (node) {
        replay(ctx, made.get(node).fx);
      } else {
        node = renderTracked(text, x.key, ctx);
      }
      taken.add(node);
      blockOf.set(node, x);
      if (active && x === b) {
        cur = x;
        x.row = node;
        box = editing(text, empty);
        x.node = box;
      } else {
        x.node = node;
      }
    });
    const gone = [];
    for (const x of old) {
      if (!taken.has(kept(x))) gone.push(kept(x));
      if (x.row) gone.push(x.node); // the editing box drawn last
    }
    if (cur) gone.push(cur.row); // the rendering the box stands in for
    drawn = blocks;
    place(blocks.map((x) => x.node), gone);
    if (pop) pop.el.remove();
    pop = null;
    if (!box) return;
    pop = enhance(box, el);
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

  // Renders a block, noting what the rendering did to the context (heading anchors counted,
  // footnotes numbered), so that an element kept later can do the same without rendering.
  const renderTracked = (text, key, ctx) => {
    const fx = { sets: [], count: null };
    // Only headings and footnotes change the context.
    if (!text.includes('#') && !text.includes('[^')) {
      const node = rendered(text, ctx);
      if (rendersAtOnce()) made.set(node, { key, fx }); // else not kept: drawn again once it can
      return node;
    }
    const watch = (map, i) => {
      map.set = (k, v) => {
        fx.sets.push([i, k, v]);
        return Map.prototype.set.call(map, k, v);
      };
    };
    const count = ctx.count;
    watch(ctx.anchors, 0);
    watch(ctx.notes, 1);
    let node;
    try {
      node = rendered(text, ctx);
    } finally {
      delete ctx.anchors.set;
      delete ctx.notes.set;
    }
    if (ctx.count !== count) fx.count = ctx.count;
    if (rendersAtOnce()) made.set(node, { key, fx }); // else not kept: drawn again once it can
    return node;
  };

  // Puts the nodes into the view in order in place of the ones drawn before, touching only what
  // changed. They sit in runs of about CHUNK blocks, each laid out and painted only near the
  // window, so that a change costs what the window shows and not what the page holds.
  const place = (nodes, gone) => {
    for (const n of gone) n.remove();
    let chunk = runs.firstElementChild;
    let at = chunk && chunk.firstElementChild;
    const touched = new Set();
    for (const n of nodes) {
      // At the end of a run, the next node may start the run after it.
      while (chunk && !at && chunk.nextElementSibling && chunk.nextElementSibling.firstElementChild === n) {
        chunk = chunk.nextElementSibling;
        at = chunk.firstElementChild;
      }
      if (n === at) {
        at = at.nextElementSibling;
        continue;
      }
      if (!chunk) {
        chunk = h('div', { class: 'live-run' });
        runs.appendChild(chunk);
      }
      chunk.insertBefore(n, at);
      touched.add(chunk);
    }
    // Runs emptied go; runs grown past twice their size are split.
    for (const c of [...runs.children]) {
      if (!c.firstElementChild) c.remove();
    }
    for (const c of touched) {
      if (c.parentNode !== runs || c.childElementCount <= 2 * CHUNK) continue;
      const kids = [...c.children];
      let last = c;
      for (let i = CHUNK; i < kids.length; i += CHUNK) {
        const rest = h('div', { class: 'live-run' }, kids.slice(i, i + CHUNK));
        last.after(rest);
        last = rest;
      }
    }
  };

  // Undoes the last step (again: makes the last undone one again), with the caret or selection
  // where it was before that step (again: after it).
  const step = (again) => {
    const c = again ? history.redo() : history.undo();
    if (!c) return;
    const text = lines().join('\n');
    const [was, now] = again ? [c.del, c.ins] : [c.ins, c.del];
    if (text.slice(c.at, c.at + was.length) !== was) {
      history.clear(); // the text is not what the history holds: nothing to step through
      return;
    }
    const ls = (text.slice(0, c.at) + now + text.slice(c.at + was.length)).split('\n');
    active = null;
    writeBack(ls);
    const [from, to] = again ? [c.after, c.after] : c.sel;
    let line = 0;
    let start = 0;
    while (line < ls.length - 1 && start + ls[line].length < from) start += ls[line++].length + 1;
    live.activate(line, from - start, true);
    if (!box || to === from) return;
    const boxAt = offsetOfLine(ls, cur.start);
    if (to - boxAt <= box.value.length) box.setSelectionRange(from - boxAt, to - boxAt);
  };

  // On a touch screen a tap on a link in a rendered line edits the line, since a finger has no
  // other way in; the link is followed by a long press, or a tap with Ctrl or Cmd held. A mouse
  // click follows it as everywhere.
  let press = null; // {a, x, y, at} of the touch on a link now down
  let following = null; // the link being followed by a long press
  let pressedAt = -Infinity; // when a long press last followed a link: its click, if any, is spent
  el.addEventListener('pointerdown', (e) => {
    const a = e.pointerType !== 'mouse' && e.target instanceof Element && e.target.closest('.live-line a');
    press = a ? { a, x: e.clientX, y: e.clientY, at: e.timeStamp } : null;
  }, true);
  el.addEventListener('pointermove', (e) => {
    if (press && Math.hypot(e.clientX - press.x, e.clientY - press.y) > PRESS_SLOP) press = null;
  }, true);
  el.addEventListener('pointercancel', () => {
    press = null;
  }, true);
  el.addEventListener('pointerup', (e) => {
    const p = press;
    press = null;
    if (!p || e.timeStamp - p.at < LONG_PRESS_MS || !p.a.isConnected) return;
    pressedAt = e.timeStamp;
    following = p.a;
    try {
      p.a.click();
    } finally {
      following = null;
    }
  }, true);
  // The menu a long press opens would cover the page the press goes to.
  el.addEventListener('contextmenu', (e) => {
    if (press && e.target instanceof Element && e.target.closest('.live-line a')) e.preventDefault();
  }, true);
  el.addEventListener('click', (e) => {
    const a = e.target instanceof Element && e.target.closest('.live-line a');
    if (!a || a === following) return;
    const touch = e.pointerType === 'touch' || e.pointerType === 'pen';
    if (!touch || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.timeStamp - pressedAt < LONG_PRESS_MS) return;
    live.activate(blockOf.get(a.closest('.live-line')).end - 1, 'end', true);
  }, true);

  // Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo (Cmd on macOS), anywhere in the view; so do the
  // browser's own Undo and Redo, which would otherwise step through one box's typing only.
  el.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || composing(e)) return;
    const k = e.key.toLowerCase();
    if (k !== 'z' && k !== 'y') return;
    e.preventDefault();
    step(k === 'y' || e.shiftKey);
  });
  el.addEventListener('beforeinput', (e) => {
    if (e.inputType !== 'historyUndo' && e.inputType !== 'historyRedo') return;
    e.preventDefault();
    step(e.inputType === 'historyRedo');
  });

  // Writes the edited block back; a line break outside a code block finishes the line above.
  const onInput = (e) => {
    if (e !== box || !cur) return;
    const ls = lines();
    const mine = e.value.split('\n');
    const base = offsetOfLine(ls, cur.start);
    const c = changeOf(ls.slice(cur.start, cur.end).join('\n'), e.value);
    const kind = c.ins.length === 1 && c.ins !== '\n' ? 'type' : c.ins ? 'other' : 'delete';
    const sel = selBefore ? selBefore.map((x) => x + base) : [c.at + base, c.at + base + c.del.length];
    selBefore = null;
    history.record({ ...c, at: c.at + base, sel, after: base + e.selectionStart, kind, time: Date.now() });
    const delta = mine.length - (cur.end - cur.start);
    ls.splice(cur.start, cur.end - cur.start, ...mine);
    // The rendered blocks below move with the lines the box gained or lost, so a click on one
    // still edits the line it shows.
    for (const x of delta ? drawn : []) {
      if (x.start > cur.start) {
        x.start += delta;
        x.end += delta;
      }
    }
    cur.end += delta;
    writeBack(ls); // the editor fits the box to its text on every input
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
    // Ctrl+Home and Ctrl+End (Cmd+Up and Cmd+Down on a Mac) go to the page's start and end,
    // not the block's.
    const end = e.key === 'End' || e.key === 'ArrowDown';
    if (!e.shiftKey && !e.altKey && (e.ctrlKey !== e.metaKey) && (e.ctrlKey ? /^(Home|End)$/ : /^Arrow(Up|Down)$/).test(e.key)) {
      e.preventDefault();
      return live.activate(end ? lines().length - 1 : 0, end ? 'end' : 0, true);
    }
    if (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
    if (box.selectionStart !== box.selectionEnd || !EDGE_KEYS.has(e.key)) return;
    // Backspace and the left arrow leave a block only from its start, Delete and the right
    // arrow only from its end: the common case of a key inside the line costs nothing more.
    const edge = e.key === 'Backspace' || e.key === 'ArrowLeft' ? 0 : e.key === 'Delete' ||
      e.key === 'ArrowRight' ? box.value.length : null;
    if (edge !== null && box.selectionStart !== edge) return;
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
      const off = offsetOfLine(ls, upper.start) + at;
      const back = lower === b ? 1 : 0; // Backspace from the lower line, Delete from the upper
      history.record({
        at: off, del: '\n', ins: '', sel: [off + back, off + back], after: off, kind: 'delete', time: Date.now(),
      });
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
