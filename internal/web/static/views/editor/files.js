// Files dropped, pasted or picked into a page's text, and templates put into it: where their
// text goes in each mode.

import { announce, caretBelow, caretXY, insertInto, lineStart } from '../../text/caret.js';
import { takeFiles } from '../../text/files.js';
import { PICK_TEMPLATE } from '../../text/templates.js';

// Lets ed's box take files (see takeFiles); gives the set of its uploads under way.
export function addFiles(ed) {
  const { ta, live, wrap } = ed;
  const uploads = new Set();

  // Where a file's link goes: the caret of the box the file came to, else the end of the text.
  function fileCaret(target) {
    if (ed.mode === 'live') {
      const off = live.caretOffset();
      return off === null || off === undefined ? ta.value.length : off;
    }
    if (ed.mode === 'write' && target === ta) return ta.selectionEnd;
    return ta.value.length;
  }

  // Puts a file's link into the text at offset at, the caret staying in the person's text.
  function fileInsert(at, text) {
    if (ed.mode !== 'live') {
      insertInto(ta, at, text);
      if (ed.mode === 'read') ed.renderView();
      ed.fit();
      return;
    }
    const pos = Math.max(0, Math.min(at, ta.value.length));
    const off = live.caretOffset();
    const focused = live.el.contains(document.activeElement);
    ta.value = ta.value.slice(0, pos) + text + ta.value.slice(pos);
    announce(ta);
    if (off === null || off === undefined) {
      live.refresh();
    } else {
      const c = off >= pos ? off + text.length : off;
      const before = ta.value.slice(0, c);
      live.show({ line: before.split('\n').length - 1, col: c - lineStart(before, c), focus: focused });
    }
    ed.fit();
  }

  // Where offset at of the text is drawn, in the editor's box; null in View.
  function filePoint(at) {
    if (ed.mode === 'write') return caretBelow(ta, caretXY(ta, at), wrap);
    if (ed.mode !== 'live') return null;
    const p = live.pointAt(at);
    return p ? { x: live.el.offsetLeft + p.x, y: live.el.offsetTop + p.y } : null;
  }

  takeFiles(wrap, {
    ta, caret: fileCaret, insert: fileInsert, point: filePoint, owner: uploads, gone: () => ed.disposed,
    page: () => (ed.cur ? ed.cur.id : ''),
  });
  // The slash command "Template": the chosen template's text goes where the caret was.
  wrap.addEventListener(PICK_TEMPLATE, async (e) => {
    const at = fileCaret(e.target);
    const { pickTemplate } = await import('../templates.js');
    const text = await pickTemplate(ed.cur ? ed.cur.title || '' : ed.titleEl.value);
    if (text && !ed.disposed) fileInsert(at, text);
  });
  return uploads;
}
