// Files into texts: pasted, dropped or picked with the File command, each uploaded (upload.js,
// loaded when first needed) and its link put where the caret was.

import { MSG_OFFLINE } from '../core/api.js';
import { h, loadOnce, toast } from '../core/toolkit.js';

// The event a text box raises when the File command asks for the file picker.
export const PICK_FILE = 'tarn-pick-file';

// The upload module, fetched once a box that takes files is first used.
const attachModule = loadOnce(() => import('./upload.js'));

// Tells whether a drag carries files.
function carriesFiles(data) {
  return !!data && [...(data.types || [])].includes('Files');
}

// Gives the files a paste or a drop carries. A paste that carries text as well gives none: a
// spreadsheet puts a picture of the copied cells beside their text, and the text is what is
// meant.
function filesOf(data, paste) {
  if (!data || !data.files || !data.files.length) return [];
  if (paste && [...(data.types || [])].includes('text/plain')) return [];
  return [...data.files];
}

// A file dropped beside a box that takes it would make the browser leave Tarn to show it.
let dropGuard = false;
function guardDrops() {
  if (dropGuard) return;
  dropGuard = true;
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (!e.defaultPrevented && carriesFiles(e.dataTransfer)) {
        e.preventDefault();
        e.dataTransfer.dropEffect = 'none';
      }
    });
  }
}

// Lets files be pasted or dropped into host, or picked with the File command of a box inside
// it; each is uploaded and its link put where the caret was. to: ta (the text box the links go
// into), caret(target) (the offset in ta's text for a paste, drop or pick on target),
// insert(at, text), point(at) (where offset at is drawn, {x, y} in host, or null), owner (a set
// that holds this text's uploads), gone() (true once the text is no longer on screen), page()
// (the ID of the page the text is, if any: an upload its page goes on without is moved to the
// files' trash after a day).
export function takeFiles(host, to) {
  guardDrops();
  host.classList.add('takes-files');
  const send = (files, at, pasted) => {
    attachModule().then((m) => m.uploadFiles(files, at, host, to, pasted),
      () => toast('Could not upload ' + (files[0].name || 'the file') + ': ' + MSG_OFFLINE, true));
  };
  host.addEventListener('focusin', () => attachModule().catch(() => {}), { once: true });
  host.addEventListener('paste', (e) => {
    const files = filesOf(e.clipboardData, true);
    if (!files.length) return;
    e.preventDefault();
    send(files, to.caret(e.target), true);
  });
  host.addEventListener('dragover', (e) => {
    if (!carriesFiles(e.dataTransfer)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    host.classList.add('drop-here');
  });
  host.addEventListener('dragleave', (e) => {
    if (!(e.relatedTarget instanceof Node && host.contains(e.relatedTarget))) host.classList.remove('drop-here');
  });
  host.addEventListener('drop', (e) => {
    host.classList.remove('drop-here');
    const files = filesOf(e.dataTransfer, false);
    if (!files.length) return;
    e.preventDefault();
    send(files, to.caret(e.target), false);
  });
  host.addEventListener(PICK_FILE, (e) => {
    const at = to.caret(e.target);
    const input = h('input', { type: 'file', multiple: true });
    input.addEventListener('change', () => {
      const files = [...(input.files || [])];
      if (files.length) send(files, at, false);
    });
    input.click();
  });
}
