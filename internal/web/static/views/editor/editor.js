// Tarn page editor: one page's title and text in Live, Edit or View, saved on its own. The text
// box is the only source for saving: the live view (live.js) and View write every change back
// into it and announce it there as input, so saving and conflicts deal with one text.
//
// Its parts share one object, ed: the page and what differs from it here (below), then each
// part adds its own members: the elements and what they show (tree.js), the text kept in this
// browser (drafts.js), saving (saving.js, with the conflict notice of conflict.js), the modes
// (modes.js) and files put into the text (files.js). This file wires the events and gives the
// page view its controller.

import { inSelection } from '../../core/toolkit.js';
import { S } from '../../state/state.js';
import { clickOnControl, composing } from '../../text/caret.js';
import { addDrafts } from './drafts.js';
import { addFiles } from './files.js';
import { addModes } from './modes.js';
import { addRemote } from './remote.js';
import { addSaving } from './saving.js';
import { buildTree } from './tree.js';

// The live view's module: loaded with the first page opened, not before the shell is shown.
let liveModule = null;
export async function loadLive() {
  if (!liveModule) liveModule = await import('../../text/live.js');
  return liveModule;
}

// Makes the editor of one page. opts: note (the page, or none for a new page), start (the text
// a page not made yet starts with, unsaved until it is changed), parent (where a
// new page goes), fixedTitle (shown instead of the title, never sent: journal days), date (the
// journal day a new page is made for), showHistory() (opens the page's earlier versions),
// onCreated(note) after the first creation, onSaved(note, renamed) after every save (renamed:
// the save sent a title) and after taking the other version of a conflict (renamed set).
// Gives the controller; the page view places its elements and may set onMode(mode).
export function pageEditor(opts) {
  const { note, start, parent, fixedTitle, date, showHistory, onCreated, onSaved } = opts || {};
  const ed = {
    cur: note || null, // the page as the server last returned it; null until it is made
    parent, fixedTitle, date, showHistory, onCreated, onSaved,
    titleDirty: false,
    bodyDirty: false,
    badTitle: null, // a title the server refused as taken: not sent again as it stands
    // Set by "Keep my version": the next save overwrites another device's text.
    keepOther: false,
    mode: 'live',
    lastEdit: 'live',
    taLeftTo: null, // what took the focus from the text box last
    disposed: false,
    onMode: null,
  };
  buildTree(ed, liveModule.makeLive); // loadLive() has been awaited
  if (!note && start) ed.ta.value = start;
  addDrafts(ed);
  addSaving(ed);
  addRemote(ed);
  addModes(ed);
  const uploads = addFiles(ed);
  const { titleEl, ta, view } = ed;

  function dispose() {
    ed.disposed = true;
    for (const u of [...uploads]) u.abort();
    S.editors.delete(ctl);
    ed.endTree();
    ed.flushDraft();
    ed.saver.dispose();
  }

  // ---- events ----

  titleEl.addEventListener('input', () => {
    ed.titleDirty = true;
    ed.hideTitleErr();
    if (ed.badTitle !== null && titleEl.value !== ed.badTitle) ed.badTitle = null;
    ed.setStatus('Unsaved');
    ed.schedule();
  });
  titleEl.addEventListener('blur', () => {
    ed.save();
  });
  titleEl.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || composing(e)) return;
    e.preventDefault();
    ed.focusBody(false);
  });
  ta.addEventListener('focus', () => {
    ed.taLeftTo = null;
  });
  ta.addEventListener('blur', (e) => {
    ed.taLeftTo = e.relatedTarget;
  });
  ta.addEventListener('input', () => {
    ed.bodyDirty = true;
    ed.setStatus('Unsaved');
    ed.showSizeSoon();
    ed.fit();
    ed.schedule();
  });
  view.addEventListener('click', (e) => {
    if (clickOnControl(e) || inSelection()) return;
    ed.setMode(ed.lastEdit);
    ed.focusBody(true);
  });

  const ctl = {
    save: ed.save,
    saveNow: ed.saveNow,
    load: ed.load,
    // A change the notebook's event stream reported.
    remote: ed.remote,
    keepDraft: ed.keepDraft,
    flush: ed.save,
    dirty: ed.isDirty,
    // Whether a file is on its way into the text.
    uploading: () => uploads.size > 0,
    setMode: ed.setMode,
    focusBody: ed.focusBody,
    stamp: ed.stamp,
    fit: ed.fit,
    dispose,
    get mode() {
      return ed.mode;
    },
    get lastEdit() {
      return ed.lastEdit;
    },
    get note() {
      return ed.cur;
    },
    get body() {
      return ta.value;
    },
    titleEl,
    titleErr: ed.titleErr,
    ta,
    view,
    wrap: ed.wrap,
    status: ed.status,
    size: ed.sizeEl,
    notice: ed.notice,
    draftNotice: ed.draftNotice,
    // The page view sets it to hear of each change of mode.
    get onMode() {
      return ed.onMode;
    },
    set onMode(fn) {
      ed.onMode = fn;
    },
  };
  S.editors.add(ctl);
  ed.live.el.hidden = false;
  ed.live.show();
  ed.offerKept();
  ed.showSize();
  return ctl;
}
