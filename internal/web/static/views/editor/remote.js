// The open page changed elsewhere (another tab or device), as the notebook's event stream tells
// it. A page not being edited here shows the new text at once, the caret and the scroll kept;
// one being edited is saved now, with the text it started from, so the server merges the two
// (saving.js shows what came of it). A page renamed elsewhere takes the new title unless its
// title is being edited here; one trashed elsewhere says so, with Restore.

import { api } from '../../core/api.js';
import { act, btn, h } from '../../core/toolkit.js';
import { restorePage, refreshPages } from '../../state/pages.js';
import { noteUrl } from '../../state/state.js';

const MSG_TRASHED = 'This page was moved to the trash on another device.';
const MSG_PURGED = 'This page was deleted on another device. Your text is still here; copy it to keep it.';

// Gives where the caret (or a selection's end) at pos in before stands in after: the same
// offset when the text before it is unchanged, else the same distance from the end.
export function keptOffset(before, after, pos) {
  if (after.slice(0, pos) === before.slice(0, pos)) return Math.min(pos, after.length);
  const fromEnd = before.length - pos;
  if (fromEnd <= after.length && after.slice(after.length - fromEnd) === before.slice(pos)) {
    return after.length - fromEnd;
  }
  return Math.min(pos, after.length);
}

// Adds to ed: remote(change), for a change the stream reported; takeText(page), which shows a
// page the server holds now in place of an unedited text, the caret and scroll kept; and
// afterSave(), called once saving is idle again, which looks again at a change that came in
// while a save was out.
export function addRemote(ed) {
  // A change came while a save was out: once it is done, the page is read again (the change may
  // be this tab's own save, or another device's that the save did not meet).
  let later = false;
  let seq = 0;

  ed.takeText = (p) => {
    const { ta } = ed;
    const before = ta.value;
    const body = p.body || '';
    const start = ta.selectionStart;
    const end = ta.selectionEnd;
    const scroll = [window.scrollX, window.scrollY, ta.scrollTop];
    ed.cur = p;
    if (!ed.fixedTitle && !ed.titleDirty) ed.titleEl.value = p.title || '';
    if (body !== before) {
      ta.value = body;
      ta.setSelectionRange(keptOffset(before, body, start), keptOffset(before, body, end));
      ed.redraw();
      ta.scrollTop = scroll[2];
      window.scrollTo(scroll[0], scroll[1]);
    }
    ed.dropDraft();
    ed.setStatus('Saved');
    if (ed.onSaved) ed.onSaved(ed.cur, true);
  };

  ed.remote = async (change) => {
    const cur = ed.cur;
    if (ed.disposed || !cur) return;
    if (change.kind !== 'reload' && change.id !== cur.id) return;
    if (change.kind === 'purged') {
      ed.showNotice('purged', h('p', null, MSG_PURGED));
      return;
    }
    // This tab's own save, whose answer came first.
    const ofText = change.kind === 'saved' || change.kind === 'renamed';
    if (ofText && change.updated === cur.updated) return;
    const busy = () => ed.saver.state === 'saving' || ed.saver.state === 'queued';
    if (busy()) {
      later = true;
      return;
    }
    // A conflict waits for the person's choice; the notice shows the text as it was then.
    if (ed.saver.state === 'blocked') return;
    const n = ++seq;
    let p;
    try {
      p = await api('GET', noteUrl(cur.id));
    } catch (err) {
      return; // the next change or save catches up
    }
    if (n !== seq || ed.disposed || !ed.cur || ed.cur.id !== p.id) return;
    if (p.trashed) {
      ed.cur = Object.assign({}, ed.cur, { trashed: true });
      ed.showNotice('trashed', h('div', { class: 'notice-body' },
        h('p', null, MSG_TRASHED),
        h('div', { class: 'actions' }, btn('Restore', 'restore', act(async () => {
          await restorePage(p);
          ed.hideNotice();
          ed.cur = Object.assign({}, ed.cur, { trashed: false });
          await refreshPages();
        }), 'ghost small-btn'))));
      return;
    }
    if (ed.noticeKey() === 'trashed') ed.hideNotice();
    if (p.updated === ed.cur.updated) {
      // Pinned or moved: the text is as it was.
      if (p.pinned !== ed.cur.pinned || (p.parent || '') !== (ed.cur.parent || '')) {
        ed.cur = Object.assign({}, ed.cur, { pinned: p.pinned, parent: p.parent });
        if (ed.onSaved) ed.onSaved(ed.cur, false);
      }
      return;
    }
    if (ed.isDirty()) {
      // The text here goes to the server with the text it started from, to be merged there.
      ed.save();
    } else if (busy()) {
      later = true;
    } else if (ed.saver.state === 'idle') {
      ed.takeText(p);
    }
  };

  ed.afterSave = () => {
    if (!later || !ed.cur) return;
    later = false;
    ed.remote({ kind: 'check', id: ed.cur.id });
  };
}
