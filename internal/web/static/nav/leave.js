// Leaving what is on screen: every open editor saved first, a question before text that could
// not be saved (or a file still uploading) is thrown away, and the view ended.

import { confirmDialog } from '../core/toolkit.js';
import { S } from '../state/state.js';

// Reads a member that an editor may offer as a value or as a function.
function editorFlag(ed, name) {
  const v = ed[name];
  return typeof v === 'function' ? !!v.call(ed) : !!v;
}

// Tells whether any open editor still holds changes that are not on the server.
export function unsavedChanges() {
  for (const ed of S.editors) {
    if (editorFlag(ed, 'dirty') || editorFlag(ed, 'blocked')) return true;
  }
  return false;
}

// Saves every open editor and waits for all of them (failures stay with the editors).
export async function flushAll() {
  // The text goes into the browser first, in case the page is closed before the server answers.
  for (const ed of S.editors) ed.keepDraft();
  await Promise.all([...S.editors].map((ed) => Promise.resolve().then(() => ed.save()).catch(() => {})));
}

// After flushAll: asks before text that could not be saved is thrown away. True to go on.
// One question at a time: a navigation while it is open waits for the same answer, and only
// the latest navigation acts on it. A question about unsaved text goes, as if answered Leave,
// once the text is saved after all (the connection came back while it was open).
let leaveQuestion = null;
let leaveMoot = null;
export async function mayLeave() {
  const unsaved = unsavedChanges();
  if (!unsaved && !S.uploads.size) return true;
  if (!leaveQuestion) {
    const moot = (answer) => { leaveMoot = answer; };
    leaveQuestion = (unsaved
      ? confirmDialog('Leave without saving?', 'Your latest changes to this page are not saved yet.', 'Leave', 'Stay',
        true, moot)
      : confirmDialog('Leave while a file uploads?', 'The file is not in the text yet; leaving stops its upload.',
        'Leave', 'Stay')).finally(() => {
      leaveQuestion = null;
      leaveMoot = null;
    });
  }
  return leaveQuestion;
}

// Told by an editor after each save the server confirmed: the question about unsaved text
// goes when nothing is left unsaved and no file is on its way.
export function changesSaved() {
  if (leaveMoot && !unsavedChanges() && !S.uploads.size) leaveMoot();
}

// Ends the current view and its editors.
export function disposeView() {
  const v = S.view;
  S.view = null;
  // Files on their way into the view's texts have nowhere to go now.
  for (const u of [...S.uploads]) u.abort();
  if (v && v.dispose) {
    try {
      v.dispose();
    } catch (e) {
      // A view that fails to clean up must not block the next one.
    }
  }
  for (const ed of S.editors) {
    if (ed.dispose) ed.dispose();
  }
  S.editors.clear();
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') flushAll();
});
window.addEventListener('pagehide', () => {
  flushAll();
});
window.addEventListener('beforeunload', (e) => {
  if (!unsavedChanges() && !S.uploads.size) return;
  e.preventDefault();
  e.returnValue = '';
});
