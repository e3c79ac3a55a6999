// The page editor's modes: Live (rendered, except the block being edited), Edit (the plain text
// box) and View (the finished page), the caret carried from one to the other; and the two ways
// in from outside, the caret put into the text and the time stamped into a journal day.

import { hhmm } from '../../core/toolkit.js';
import { announce, lineStart, replaceRange } from '../../text/caret.js';

// Adds to ed: setMode, focusBody and stamp. Reads and sets ed.mode, ed.lastEdit (the last mode
// that edits) and reads ed.taLeftTo (what took the focus from the text box last); tells
// ed.onMode.
export function addModes(ed) {
  const { ta, view, live } = ed;

  ed.setMode = (m) => {
    const old = ed.mode;
    // A mode button pressed straight from the text box counts as the box having focus.
    const hadFocus = document.activeElement === ta ||
      (old === 'write' && !!ed.taLeftTo && document.activeElement === ed.taLeftTo);
    const off = old === 'live' ? live.caretOffset() : null;
    ed.mode = m;
    if (m !== 'read') ed.lastEdit = m;
    ta.hidden = m !== 'write';
    view.hidden = m !== 'read';
    live.el.hidden = m !== 'live';
    if (old === 'live' && m !== 'live') live.hide();
    if (m === 'read') ed.renderView();
    if (m === 'write') {
      ed.fit();
      if (off !== null && off !== undefined) {
        const at = Math.min(off, ta.value.length);
        ta.focus({ preventScroll: true });
        ta.setSelectionRange(at, at);
      }
    }
    if (m === 'live') {
      if (hadFocus) {
        const c = ta.selectionStart;
        const before = ta.value.slice(0, c);
        const line = before.split('\n').length - 1;
        live.show({ line, col: c - lineStart(before, c), focus: true });
      } else {
        live.show();
      }
    }
    if (ed.onMode) ed.onMode(m);
  };

  // Puts the caret into the text, at its end (atEnd true or 'end') or at its start.
  ed.focusBody = (atEnd) => {
    const end = atEnd === true || atEnd === 'end';
    if (ed.mode === 'read') ed.setMode(ed.lastEdit);
    if (ed.mode === 'live') {
      if (end) live.activate(ta.value.split('\n').length - 1, 'end', true);
      else live.activate(0, 0, true);
      return;
    }
    ta.focus();
    const at = end ? ta.value.length : 0;
    ta.setSelectionRange(at, at);
  };

  // Inserts the current time (journal days).
  ed.stamp = () => {
    if (ed.mode === 'read') ed.setMode(ed.lastEdit);
    const time = hhmm(new Date()) + ' ';
    if (ed.mode === 'live') {
      const v = ta.value.replace(/\s+$/, '');
      ta.value = v ? v + '\n\n' + time : time;
      announce(ta);
      live.activate(ta.value.split('\n').length - 1, 'end', true);
      return;
    }
    ta.focus();
    const s = ta.selectionStart;
    const v = ta.value;
    const before = v.slice(0, s);
    let lead = '';
    if (v.slice(lineStart(v, s), s).trim()) lead = '\n\n';
    else if (/(^|[^\n])\n$/.test(before)) lead = '\n';
    replaceRange(ta, s, ta.selectionEnd, lead + time);
  };
}
