// The live view's undo history.

// One history for the whole text while it is edited in the live view, whatever block each change
// was made in. A change is {at, del, ins, sel, after, kind, time}: at the offset where del was
// replaced by ins, sel the selection [start, end] before it, after the caret after it. Typing
// joins the step before it until a pause, a word's start or a move elsewhere; deleting joins
// the deletions next to it, so a line emptied and then joined to the one above comes back in
// one step.

const UNDO_PAUSE_MS = 1000; // a pause this long ends a step of typing
const UNDO_MAX = 500; // steps kept

// Gives the change that turns old into now, as {at, del, ins}: what lies between their common
// start and common end.
export function changeOf(old, now) {
  let a = 0;
  const n = Math.min(old.length, now.length);
  while (a < n && old.charCodeAt(a) === now.charCodeAt(a)) a++;
  let b = 0;
  while (b < n - a && old.charCodeAt(old.length - 1 - b) === now.charCodeAt(now.length - 1 - b)) b++;
  return { at: a, del: old.slice(a, old.length - b), ins: now.slice(a, now.length - b) };
}

// Makes a history: record(change) adds a change, joining it to the last step where typing
// would; undo() and redo() give the step to reverse or to make again, or null.
export function makeHistory() {
  const done = [];
  let undone = [];
  return {
    record(c) {
      // An input that changed nothing (a list continued by the editor also reports the box's
      // split) is no step: an undo of it would seem to do nothing.
      if (!c.del && !c.ins) return;
      undone = [];
      const top = done[done.length - 1];
      if (top && c.kind === top.kind && c.time - top.time < UNDO_PAUSE_MS) {
        // Characters typed one after another, unless one starts a new word.
        if (c.kind === 'type' && !c.del && c.at === top.at + top.ins.length &&
          !(/\s$/.test(top.ins) && /\S/.test(c.ins))) {
          top.ins += c.ins;
          top.after = c.after;
          top.time = c.time;
          return;
        }
        // Deletions next to each other: backwards (Backspace) or forwards (Delete).
        if (c.kind === 'delete' && !c.ins && !top.ins && (c.at + c.del.length === top.at || c.at === top.at)) {
          top.del = c.at === top.at ? top.del + c.del : c.del + top.del;
          top.at = c.at;
          top.after = c.after;
          top.time = c.time;
          return;
        }
      }
      done.push(c);
      if (done.length > UNDO_MAX) done.shift();
    },
    undo() {
      const c = done.pop();
      if (c) undone.push(c);
      return c || null;
    },
    redo() {
      const c = undone.pop();
      if (c) done.push(c);
      return c || null;
    },
    clear() {
      done.length = 0;
      undone = [];
    },
  };
}
