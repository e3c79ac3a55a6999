// The text kept in this browser. Until the server has a change, the page's title and text are
// kept in local storage under the person's name, with the version they started from: closing
// the tab while a save cannot get through loses nothing. It is the only page text the browser
// keeps. A draft found when the page opens is offered: restore it, compare it, or discard it.

import { btn, fill, h, icon, store } from '../../core/toolkit.js';
import { personal } from '../../state/state.js';

const DRAFT_WAIT_MS = 300; // quiet time before typed text is kept in the browser

// Adds to ed: draftName, keepDraft, keepDraftSoon, dropDraft, flushDraft (at dispose) and
// offerKept (when the editor opens). Reads ed.cur, ed.date, ed.parent, ed.fixedTitle and the
// elements; Restore hands the text to ed.redraw and ed.save.
export function addDrafts(ed) {
  let draftTimer = 0;
  ed.draftName = () => personal('page') + ':' +
    (ed.date ? 'day:' + ed.date : ed.cur ? ed.cur.id : 'new:' + (ed.parent || ''));

  // Keeps what is unsaved now in the browser (nothing when all is saved).
  ed.keepDraft = () => {
    clearTimeout(draftTimer);
    draftTimer = 0;
    if (!ed.isDirty()) return;
    store.set(ed.draftName(), JSON.stringify({
      title: ed.fixedTitle ? '' : ed.titleEl.value, body: ed.ta.value, base: ed.cur ? ed.cur.updated : '', at: Date.now(),
    }));
  };
  ed.keepDraftSoon = () => {
    clearTimeout(draftTimer);
    draftTimer = setTimeout(ed.keepDraft, DRAFT_WAIT_MS);
  };
  ed.dropDraft = (name) => {
    clearTimeout(draftTimer);
    draftTimer = 0;
    store.set(name || ed.draftName(), '');
  };
  // Keeps typing that was waiting for its quiet time.
  ed.flushDraft = () => {
    if (draftTimer) ed.keepDraft();
  };

  // Reads the draft kept for this page; null when there is none, or it holds what the server has.
  function readDraft() {
    let d = null;
    try {
      d = JSON.parse(store.get(ed.draftName()) || 'null');
    } catch (e) {
      d = null;
    }
    if (!d || typeof d.body !== 'string' || typeof d.title !== 'string') return null;
    const cur = ed.cur;
    const sameTitle = !!ed.fixedTitle || d.title === ((cur && cur.title) || '');
    if (sameTitle && d.body === ((cur && cur.body) || '')) {
      ed.dropDraft();
      return null;
    }
    return d;
  }

  // Offers a draft kept from an earlier visit: restore it, compare it, or discard it.
  function offerDraft(d) {
    const { cur, fixedTitle, draftNotice, titleEl, ta } = ed;
    const compare = h('div', { class: 'draft-compare', hidden: true },
      h('section', null, h('h3', null, 'In this browser'),
        fixedTitle ? null : h('p', { class: 'draft-title' }, d.title || 'Untitled'),
        h('pre', { class: 'draft-text' }, d.body)),
      h('section', null, h('h3', null, 'Saved'),
        fixedTitle ? null : h('p', { class: 'draft-title' }, (cur && cur.title) || 'Untitled'),
        h('pre', { class: 'draft-text' }, (cur && cur.body) || '')));
    const close = () => {
      const hadFocus = draftNotice.contains(document.activeElement);
      draftNotice.hidden = true;
      fill(draftNotice);
      if (hadFocus) ed.focusBody(true);
    };
    const toggle = btn('Compare', null, () => {
      compare.hidden = !compare.hidden;
      toggle.setAttribute('aria-expanded', compare.hidden ? 'false' : 'true');
    }, 'ghost small-btn');
    toggle.setAttribute('aria-expanded', 'false');
    fill(draftNotice, icon('alert'), h('div', { class: 'notice-body' },
      h('p', null, 'Restore unsaved changes from this browser'),
      h('p', { class: 'sub' }, 'Kept ' + new Date(d.at).toLocaleString() + ', when they could not be saved.'),
      h('div', { class: 'actions' },
        btn('Restore', null, () => {
          if (!fixedTitle && titleEl.value !== d.title) {
            titleEl.value = d.title;
            ed.titleDirty = true;
          }
          ta.value = d.body;
          ed.bodyDirty = true;
          ed.setStatus('Unsaved');
          close();
          ed.redraw();
          ed.save();
        }, 'ghost small-btn'),
        toggle,
        btn('Discard', null, () => {
          ed.dropDraft();
          close();
        }, 'ghost small-btn')),
      compare));
    draftNotice.hidden = false;
  }

  // Offers the draft kept for this page, when there is one.
  ed.offerKept = () => {
    const kept = readDraft();
    if (kept) offerDraft(kept);
  };
}
