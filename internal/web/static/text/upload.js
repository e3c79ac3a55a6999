// Tarn uploads: files pasted, dropped or picked into a text are sent to the server one after
// the other, with a progress bar where the caret was; once a file is stored, its link goes
// into the text at that place. The text itself is never touched while a file is on its way,
// so what the saver and the browser's draft keep is what the person typed.

import { upload } from '../core/api.js';
import { h, hhmm, isoDay, sizeText, toast } from '../core/toolkit.js';
import { knowFile } from '../state/files.js';
import { S } from '../state/state.js';
import { FILE_URL } from './markdown.js';

// The kinds of image the page shows inline; any other file becomes a link.
const SHOWN_IMAGE = /^image\/(?:png|jpeg|gif|webp|avif)$/i;

// Gives the name a file is stored under. A picture pasted from the clipboard comes as
// "image.png" (or without a name), which would make every screenshot alike: it is named after
// the moment instead, as in "Pasted image 2026-12-20 14.05.png".
export function uploadName(file, pasted) {
  const name = String(file.name || '').trim();
  if (pasted && (!name || /^image\.[a-z0-9]+$/i.test(name))) {
    const now = new Date();
    const ext = /^image\/([a-z0-9]+)/i.exec(file.type || '');
    const kind = ext ? (ext[1].toLowerCase() === 'jpeg' ? 'jpg' : ext[1].toLowerCase()) : 'bin';
    return 'Pasted image ' + isoDay(now) + ' ' + hhmm(now).replace(':', '.') + '.' + kind;
  }
  return name || 'Pasted file';
}

// Gives the Markdown that shows a stored file: an image for a picture the page can show, else
// a link. The name is the text of the link; brackets and line breaks in it would end the form,
// so they become parentheses and spaces.
export function fileMarkdown(stored, fallbackType) {
  const label = String(stored.name || 'file').replace(/\[/g, '(').replace(/\]/g, ')')
    .replace(/[\u0000-\u001f\u007f]+/g, ' ').trim() || 'file';
  const type = String(stored.type || fallbackType || '');
  return (SHOWN_IMAGE.test(type) ? '!' : '') + '[' + label + '](' + stored.url + ')';
}

// Follows a place in a text box's text through the edits made since it was last looked at:
// edits before it move it, edits after it leave it, and text typed right at it goes after it
// (the file was put there first).
function tracker(ta, at) {
  let last = ta.value;
  let place = Math.min(at, last.length);
  const sync = () => {
    const now = ta.value;
    if (now === last) return place;
    let p = 0;
    const most = Math.min(now.length, last.length);
    while (p < most && now.charCodeAt(p) === last.charCodeAt(p)) p++;
    let s = 0;
    while (s < most - p && now.charCodeAt(now.length - 1 - s) === last.charCodeAt(last.length - 1 - s)) s++;
    const oldEnd = last.length - s;
    if (place > p) place = place >= oldEnd ? place + now.length - last.length : now.length - s;
    last = now;
    return place;
  };
  return {
    sync,
    // Moves the place past text put there.
    advance(n) {
      sync();
      place += n;
      last = ta.value;
    },
  };
}

// Uploads files one after the other into the text of to (see takeFiles in files.js), each
// link put at the place at, or after the link before it. pasted: the files came from the
// clipboard. A failure stops the rest, says why, and leaves the text as it was.
export async function uploadFiles(files, at, host, to, pasted) {
  const place = tracker(to.ta, at);
  const bar = h('progress', { class: 'upload-bar', max: 100, value: 0 });
  const what = h('span', { class: 'upload-name', role: 'status' });
  const amount = h('span', { class: 'upload-amount', 'aria-hidden': 'true' });
  let current = null;
  const stop = h('button', {
    type: 'button', class: 'ghost small-btn', onclick: () => { if (current) current.abort(); },
  }, 'Stop');
  // Which file is on its way is news once per file; the amount sent changes all the time, so it
  // is shown and left to the progress bar's value rather than read out at every step.
  const pill = h('div', { class: 'upload', role: 'group', 'aria-label': 'Upload' },
    h('span', { class: 'upload-text' }, what, amount),
    bar, stop);

  // Puts the bar where the file's link will go, or below the text when that is not on screen.
  const put = () => {
    const pt = to.point ? to.point(place.sync()) : null;
    pill.classList.toggle('docked', !pt);
    if (pt) {
      pill.style.left = Math.max(0, Math.min(pt.x, host.clientWidth - pill.offsetWidth)) + 'px';
      pill.style.top = pt.y + 'px';
    }
  };

  // The text may change while the file is on its way: the place follows it, and so does the bar.
  const track = () => put();
  to.ta.addEventListener('input', track);
  host.appendChild(pill);
  let inserted = 0;
  try {
    for (let k = 0; k < files.length; k++) {
      const file = files[k];
      const name = uploadName(file, pasted);
      what.textContent = name;
      what.title = name;
      const count = files.length > 1 ? ' (' + (k + 1) + ' of ' + files.length + ')' : '';
      bar.value = 0;
      bar.setAttribute('aria-label', 'Uploading ' + name);
      stop.setAttribute('aria-label', 'Stop uploading ' + name);
      amount.textContent = 'Uploading' + count + ' \u00b7 ' + sizeText(file.size);
      put();
      const page = to.page ? to.page() : '';
      current = upload('/api/files' + (page ? '?page=' + encodeURIComponent(page) : ''), file, {
        headers: { 'X-Tarn-Name': encodeURIComponent(name) },
        progress(sent, total) {
          bar.value = total ? Math.round((sent / total) * 100) : 0;
          amount.textContent = 'Uploading' + count + ' \u00b7 ' + sizeText(sent) + ' of ' + sizeText(total);
          put();
        },
      });
      const handle = { abort: current.abort };
      S.uploads.add(handle);
      if (to.owner) to.owner.add(handle);
      let stored;
      try {
        stored = await current.done;
      } catch (err) {
        if (!err.aborted) toast('Could not upload ' + name + ': ' + err.message, true);
        return;
      } finally {
        S.uploads.delete(handle);
        if (to.owner) to.owner.delete(handle);
      }
      if (!stored || typeof stored.url !== 'string' || !FILE_URL.test(stored.url)) {
        toast('Could not upload ' + name + ': the server gave no address for it.', true);
        return;
      }
      knowFile(Object.assign({ name, type: file.type, size: file.size }, stored));
      if (to.gone && to.gone()) return;
      const text = (inserted ? '\n' : '') + fileMarkdown(Object.assign({ name }, stored), file.type);
      const at2 = place.sync();
      to.insert(at2, text);
      place.advance(text.length);
      inserted++;
    }
  } finally {
    current = null;
    to.ta.removeEventListener('input', track);
    pill.remove();
  }
}
