// Tarn page editor: one page's title and text in Live, Edit or View, saved on its own. The text
// box is the only source for saving: the live view (live.js) and View write every change back
// into it and announce it there as input, so saving and conflicts deal with one text.

import { api, apiError } from '../core/api.js';
import { makeSaver, MSG_CONFLICT } from '../core/save.js';
import { act, btn, fill, h, hhmm, icon, inSelection, store, toast } from '../core/toolkit.js';
import { personal, S } from '../state/state.js';
import { enhance, TEXT_PLACEHOLDER } from '../text/aids.js';
import {
  announce, caretBelow, caretXY, clickOnControl, composing, insertInto, lineStart, replaceRange,
  tickLine, utf8Bytes,
} from '../text/caret.js';
import { takeFiles } from '../text/files.js';
import { md } from '../text/markdown.js';

// ---- timings and limits ----

const PAGE_LIMIT = 262144; // the most bytes of text the server keeps in one page
const SIZE_SHOWN_AT = 0.8; // the size is shown once a page passes this share of the limit
const DRAFT_WAIT_MS = 300; // quiet time before typed text is kept in the browser
const SIZE_WAIT_MS = 250; // the size shown beside the status follows typing at most this often
const KEEPALIVE_LIMIT = 15000; // texts shorter than this may outlive the tab (fetch keep-alive)

// ---- page editor ----

// The live view's module: loaded with the first page opened, not before the shell is shown.
let liveModule = null;
export async function loadLive() {
  if (!liveModule) liveModule = await import('../text/live.js');
  return liveModule;
}

const MSG_TITLE_TAKEN = 'Another page already has this title. Pick a different one.';
const MSG_SESSION = 'Your session ended, so your latest changes are not saved yet. Your text is still here.';
const MSG_SESSION_HINT = 'Opens in a new tab. Come back afterwards and this page saves itself.';

// Makes the editor of one page. opts: note (the page, or none for a new page), parent (where a
// new page goes), fixedTitle (shown instead of the title, never sent: journal days), date (the
// journal day a new page is made for),
// onCreated(note) after the first creation, onSaved(note, renamed) after every save (renamed:
// the save sent a title) and after taking the other version of a conflict (renamed set).
// Gives the controller; the page view places its elements and may set onMode(mode).
export function pageEditor(opts) {
  const { note, parent, fixedTitle, date, onCreated, onSaved } = opts || {};
  let cur = note || null;
  let titleDirty = false;
  let bodyDirty = false;
  let badTitle = null;
  // Set by "Keep my version": the next save overwrites another device's text, which the server
  // then keeps in the history however recently it kept a version of this page.
  let keepOther = false;
  let mode = 'live';
  let lastEdit = 'live';
  let noticeKey = '';
  let taLeftTo = null; // what took the focus from the text box last

  const titleEl = h('input', {
    class: 'title-input', type: 'text', placeholder: 'Untitled', 'aria-label': 'Page title',
    maxlength: 120, autocomplete: 'off', spellcheck: 'true',
    readonly: !!fixedTitle, tabindex: fixedTitle ? '-1' : null,
    value: fixedTitle || (cur && cur.title) || '',
  });
  const titleErr = h('p', { class: 'err small', role: 'alert', hidden: true });
  const ta = h('textarea', {
    class: 'write big', 'aria-label': 'Page text', placeholder: TEXT_PLACEHOLDER,
    spellcheck: 'true', hidden: true,
  });
  ta.value = cur ? cur.body || '' : '';
  const view = h('div', { class: 'view', hidden: true });
  const live = liveModule.makeLive(ta); // loadLive() has been awaited
  const wrap = h('div', { class: 'editor-wrap' }, ta, live.el, view);
  enhance(ta, wrap);
  const status = h('span', { class: 'sub', role: 'status' });
  const notice = h('div', { class: 'notice notice-warning', hidden: true });
  const draftNotice = h('div', { class: 'notice notice-warning draft-notice', hidden: true });
  const sizeEl = h('span', { class: 'sub page-size' });

  const setStatus = (text) => {
    if (status.textContent !== text) status.textContent = text;
  };
  const isDirty = () => titleDirty || bodyDirty;

  const showNotice = (key, ...kids) => {
    if (noticeKey === key && !notice.hidden) return;
    noticeKey = key;
    fill(notice, icon('alert'), kids);
    notice.hidden = false;
  };
  const hideNotice = () => {
    // A choice made in the notice hands the focus back to the text, not to the page.
    const hadFocus = notice.contains(document.activeElement);
    noticeKey = '';
    notice.hidden = true;
    fill(notice);
    if (hadFocus) focusBody(true);
  };
  const hideTitleErr = () => {
    titleErr.hidden = true;
    fill(titleErr);
  };

  // Makes the box as tall as its text (and the live view's editing box as tall as its own),
  // keeping the window where it was while the box is measured.
  const fit = () => {
    const y = window.scrollY;
    if (!ta.hidden) {
      ta.style.height = 'auto';
      if (ta.scrollHeight) ta.style.height = ta.scrollHeight + 2 + 'px';
    }
    live.fit();
    if (window.scrollY !== y) window.scrollTo(window.scrollX, y);
  };

  // Renders the text into the view area.
  const renderView = () => {
    if (!ta.value.trim()) {
      fill(view, h('p', { class: 'dim' }, 'Nothing here yet. Click to start writing.'));
      return;
    }
    fill(view, md(ta.value, (idx, on) => {
      ta.value = tickLine(ta.value, idx, on);
      bodyDirty = true;
      setStatus('Unsaved');
      renderView();
      schedule();
    }, true));
  };

  // Redraws whatever the current mode shows after the text was replaced from outside.
  const redraw = () => {
    if (mode === 'read') renderView();
    else if (mode === 'live') live.refresh();
    fit();
  };

  // Shows the text's size beside the status once it nears the limit, as in "240 of 256 KB".
  function showSize() {
    const n = utf8Bytes(ta.value);
    const text = n > PAGE_LIMIT * SIZE_SHOWN_AT
      ? Math.round(n / 1024) + ' of ' + PAGE_LIMIT / 1024 + ' KB' : '';
    if (sizeEl.textContent !== text) sizeEl.textContent = text;
  }

  // Measuring reads the whole text, so while typing it is done at most every SIZE_WAIT_MS.
  let sizeTimer = 0;
  const showSizeSoon = () => {
    if (!sizeTimer) sizeTimer = setTimeout(() => {
      sizeTimer = 0;
      showSize();
    }, SIZE_WAIT_MS);
  };

  // ---- the text kept in this browser ----
  //
  // Until the server has a change, the page's title and text are kept in local storage under
  // the person's name, with the version they started from: closing the tab while a save
  // cannot get through loses nothing. It is the only page text the browser keeps.

  let draftTimer = 0;
  const draftName = () => personal('page') + ':' + (date ? 'day:' + date : cur ? cur.id : 'new:' + (parent || ''));

  // Keeps what is unsaved now in the browser (nothing when all is saved).
  function keepDraft() {
    clearTimeout(draftTimer);
    draftTimer = 0;
    if (!isDirty()) return;
    store.set(draftName(), JSON.stringify({
      title: fixedTitle ? '' : titleEl.value, body: ta.value, base: cur ? cur.updated : '', at: Date.now(),
    }));
  }
  const keepDraftSoon = () => {
    clearTimeout(draftTimer);
    draftTimer = setTimeout(keepDraft, DRAFT_WAIT_MS);
  };
  const dropDraft = (name) => {
    clearTimeout(draftTimer);
    draftTimer = 0;
    store.set(name || draftName(), '');
  };

  // Reads the draft kept for this page; null when there is none, or it holds what the server has.
  function readDraft() {
    let d = null;
    try {
      d = JSON.parse(store.get(draftName()) || 'null');
    } catch (e) {
      d = null;
    }
    if (!d || typeof d.body !== 'string' || typeof d.title !== 'string') return null;
    const sameTitle = !!fixedTitle || d.title === ((cur && cur.title) || '');
    if (sameTitle && d.body === ((cur && cur.body) || '')) {
      dropDraft();
      return null;
    }
    return d;
  }

  // Offers a draft kept from an earlier visit: restore it, compare it, or discard it.
  function offerDraft(d) {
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
      if (hadFocus) focusBody(true);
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
            titleDirty = true;
          }
          ta.value = d.body;
          bodyDirty = true;
          setStatus('Unsaved');
          close();
          redraw();
          save();
        }, 'ghost small-btn'),
        toggle,
        btn('Discard', null, () => {
          dropDraft();
          close();
        }, 'ghost small-btn')),
      compare));
    draftNotice.hidden = false;
  }

  // ---- saving ----

  // What would be sent now: the title when it changed (and was not refused as it stands), the
  // text when it changed.
  const unsent = () => ({
    title: titleEl.value,
    body: ta.value,
    sendTitle: titleDirty && !fixedTitle && titleEl.value !== badTitle,
    sendBody: bodyDirty,
    keep: keepOther,
  });

  const saver = makeSaver({
    dirty() {
      const u = unsent();
      return u.sendTitle || u.sendBody;
    },
    plan() {
      const u = unsent();
      showSize();
      // A text past the limit is not sent: the server would refuse it at every try. It stays
      // here and in the browser until it is shorter.
      if (u.sendBody && utf8Bytes(u.body) > PAGE_LIMIT) {
        const over = Math.ceil((utf8Bytes(u.body) - PAGE_LIMIT) / 1024);
        showNotice('size:' + over, h('p', null, 'This page is ' + over + ' KB over the ' + PAGE_LIMIT / 1024 +
          ' KB limit; it is kept in this browser until it is shorter. Split it into subpages?'));
        setStatus('Not saved');
        keepDraft();
        return null;
      }
      if (noticeKey.startsWith('size:')) hideNotice();
      // A new page with nothing to show is never created.
      if (!cur && !(u.sendTitle ? u.title : '').trim() && !u.body.trim()) {
        titleDirty = false;
        bodyDirty = false;
        setStatus('');
        return null;
      }
      return u;
    },
    send,
    saved(reply, u) {
      const created = !u.sentTo;
      const before = draftName();
      cur = reply;
      if (u.keep) keepOther = false;
      if (before !== draftName()) dropDraft(before);
      if (u.sendTitle) {
        if (titleEl.value === u.title) titleDirty = false;
        badTitle = null;
        hideTitleErr();
      }
      if ((u.sendBody || created) && ta.value === u.body) bodyDirty = false;
      hideNotice();
      setStatus(isDirty() ? 'Unsaved' : 'Saved');
      if (isDirty()) keepDraft();
      else dropDraft();
      if (created && onCreated) onCreated(cur);
      if (onSaved) onSaved(cur, u.sendTitle);
    },
    failed,
  });
  const save = () => saver.save();
  const schedule = () => {
    saver.edited();
    keepDraftSoon();
  };

  // Sends a plan: a new page is created, an existing one (a journal day made first) updated.
  async function send(u, keyFor) {
    setStatus('Saving');
    if (!cur && date) await makeDay();
    u.sentTo = cur ? cur.id : '';
    let req;
    if (!cur) {
      req = { title: u.sendTitle ? u.title : '', body: u.body, parent: parent || '' };
    } else {
      req = { base: cur.updated };
      if (u.sendTitle) req.title = u.title;
      if (u.sendBody) req.body = u.body;
      if (u.keep) req.keep = true;
    }
    // A short text may outlive the tab.
    const keepalive = u.body.length < KEEPALIVE_LIMIT;
    const headers = { 'Idempotency-Key': keyFor(JSON.stringify([u.sentTo, req])) };
    return cur ? api('PUT', '/api/notes/' + encodeURIComponent(cur.id), req, { keepalive, headers })
      : api('POST', '/api/notes', req, { keepalive, headers });
  }

  // Makes the journal day this editor writes, which its first text brings into being. A day
  // that has text already was written meanwhile (another tab, another device): a conflict.
  async function makeDay() {
    const day = await api('POST', '/api/daily', { date });
    if (day.body.trim()) throw apiError(MSG_CONFLICT, { status: 409, data: { note: day } });
    cur = day;
    if (onCreated) onCreated(cur);
  }

  // Shows a failed save by its kind. Gives true when the text should be saved again at once.
  function failed(kind, err, u) {
    keepDraft();
    if (kind === 'conflict') {
      setStatus('Not saved');
      const other = err.data.note;
      // What each choice throws away, before choosing: the other text against the one here.
      const compare = h('div', { class: 'conflict-compare', hidden: true });
      const toggle = btn('Compare', null, act(async () => {
        const open = compare.hidden;
        // The diff's module loads when first asked for, not with the page.
        const { diffView } = open ? await import('./history.js') : {};
        fill(compare, open ? [
          !fixedTitle && (other.title || '') !== titleEl.value
            ? h('p', { class: 'history-retitle' }, 'Title here: ', h('strong', null, titleEl.value || 'Untitled'),
              '. Other: ', h('strong', null, other.title || 'Untitled'), '.')
            : null,
          diffView(ta.value, other.body || '', { del: 'only in your version', add: 'only in the other version' }),
        ] : null);
        compare.hidden = !open;
        toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      }), 'ghost small-btn');
      toggle.setAttribute('aria-expanded', 'false');
      showNotice('conflict', h('div', { class: 'notice-body' },
        h('p', null, MSG_CONFLICT),
        h('div', { class: 'actions' },
          btn('Keep my version', null, () => keepMine(other), 'ghost small-btn'),
          btn('Use the other version', null, act(() => useOther(other)), 'ghost small-btn'),
          toggle),
        compare));
      return false;
    }
    if (kind === 'titleTaken' && u.sendTitle) {
      badTitle = u.title;
      fill(titleErr, MSG_TITLE_TAKEN);
      titleErr.hidden = false;
      setStatus('Unsaved');
      if (!cur && ta.value.trim()) bodyDirty = true;
      return bodyDirty; // saves the text (a new page untitled) at once
    }
    setStatus('Not saved');
    if (kind === 'signedOut') {
      showNotice('signin', h('div', { class: 'notice-body' },
        h('p', null, MSG_SESSION),
        h('a', {
          class: 'btn-link ghost small-btn', target: '_blank', rel: 'noopener',
          href: '/auth/login?next=' + encodeURIComponent(location.hash || '#/'),
        }, 'Sign in again'),
        h('p', { class: 'sub' }, MSG_SESSION_HINT)));
      return false;
    }
    if (kind === 'retry') {
      const text = ((err && err.message) || 'Could not save.') + ' Trying again.';
      showNotice('retry:' + text, h('p', null, text));
      return false;
    }
    toast((err && err.message) || String(err), true);
    return false;
  }

  // After a conflict: the person's version replaces the other one.
  function keepMine(other) {
    cur = other;
    saver.resolved();
    titleDirty = !fixedTitle && titleEl.value !== (other.title || '');
    bodyDirty = ta.value !== (other.body || '');
    keepOther = isDirty();
    hideNotice();
    setStatus(isDirty() ? 'Unsaved' : 'Saved');
    save();
  }

  // After a conflict: the other version replaces the person's, whose text the server keeps in
  // the page's history first. Until it has it, the choice stays open and nothing is given up.
  async function useOther(other) {
    const title = fixedTitle ? other.title || '' : titleEl.value;
    if (ta.value !== (other.body || '') || title !== (other.title || '')) {
      await api('POST', '/api/notes/' + encodeURIComponent(other.id) + '/history',
        { title, body: ta.value });
    }
    keepOther = false;
    saver.resolved();
    load(other);
  }

  // Shows a page the server holds now (the other version of a conflict, a restored version) in
  // place of the text here, which must have been saved or given up.
  function load(other) {
    cur = other;
    titleDirty = false;
    bodyDirty = false;
    if (!fixedTitle) titleEl.value = other.title || '';
    ta.value = other.body || '';
    badTitle = null;
    hideTitleErr();
    hideNotice();
    dropDraft();
    setStatus('Saved');
    redraw();
    if (onSaved) onSaved(cur, true);
  }

  // ---- modes ----

  function setMode(m) {
    const old = mode;
    // A mode button pressed straight from the text box counts as the box having focus.
    const hadFocus = document.activeElement === ta ||
      (old === 'write' && !!taLeftTo && document.activeElement === taLeftTo);
    const off = old === 'live' ? live.caretOffset() : null;
    mode = m;
    if (m !== 'read') lastEdit = m;
    ta.hidden = m !== 'write';
    view.hidden = m !== 'read';
    live.el.hidden = m !== 'live';
    if (old === 'live' && m !== 'live') live.hide();
    if (m === 'read') renderView();
    if (m === 'write') {
      fit();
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
    if (ctl.onMode) ctl.onMode(m);
  }

  // Puts the caret into the text, at its end (atEnd true or 'end') or at its start.
  function focusBody(atEnd) {
    const end = atEnd === true || atEnd === 'end';
    if (mode === 'read') setMode(lastEdit);
    if (mode === 'live') {
      if (end) live.activate(ta.value.split('\n').length - 1, 'end', true);
      else live.activate(0, 0, true);
      return;
    }
    ta.focus();
    const at = end ? ta.value.length : 0;
    ta.setSelectionRange(at, at);
  }

  // Inserts the current time (journal days).
  function stamp() {
    if (mode === 'read') setMode(lastEdit);
    const time = hhmm(new Date()) + ' ';
    if (mode === 'live') {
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
  }

  // ---- files ----

  const uploads = new Set();
  let disposed = false;

  // Where a file's link goes: the caret of the box the file came to, else the end of the text.
  function fileCaret(target) {
    if (mode === 'live') {
      const off = live.caretOffset();
      return off === null || off === undefined ? ta.value.length : off;
    }
    if (mode === 'write' && target === ta) return ta.selectionEnd;
    return ta.value.length;
  }

  // Puts a file's link into the text at offset at, the caret staying in the person's text.
  function fileInsert(at, text) {
    if (mode !== 'live') {
      insertInto(ta, at, text);
      if (mode === 'read') renderView();
      fit();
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
    fit();
  }

  // Where offset at of the text is drawn, in the editor's box; null in View.
  function filePoint(at) {
    if (mode === 'write') return caretBelow(ta, caretXY(ta, at), wrap);
    if (mode !== 'live') return null;
    const p = live.pointAt(at);
    return p ? { x: live.el.offsetLeft + p.x, y: live.el.offsetTop + p.y } : null;
  }

  takeFiles(wrap, {
    ta, caret: fileCaret, insert: fileInsert, point: filePoint, owner: uploads, gone: () => disposed,
    page: () => (cur ? cur.id : ''),
  });

  function dispose() {
    disposed = true;
    for (const u of [...uploads]) u.abort();
    S.editors.delete(ctl);
    window.removeEventListener('resize', fit);
    clearTimeout(sizeTimer);
    if (draftTimer) keepDraft();
    saver.dispose();
  }

  // ---- events ----

  titleEl.addEventListener('input', () => {
    titleDirty = true;
    hideTitleErr();
    if (badTitle !== null && titleEl.value !== badTitle) badTitle = null;
    setStatus('Unsaved');
    schedule();
  });
  titleEl.addEventListener('blur', () => {
    save();
  });
  titleEl.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || composing(e)) return;
    e.preventDefault();
    focusBody(false);
  });
  ta.addEventListener('focus', () => {
    taLeftTo = null;
  });
  ta.addEventListener('blur', (e) => {
    taLeftTo = e.relatedTarget;
  });
  ta.addEventListener('input', () => {
    bodyDirty = true;
    setStatus('Unsaved');
    showSizeSoon();
    fit();
    schedule();
  });
  view.addEventListener('click', (e) => {
    if (clickOnControl(e) || inSelection()) return;
    setMode(lastEdit);
    focusBody(true);
  });
  window.addEventListener('resize', fit);

  // Saves at once when asked (Ctrl+S); with nothing left to save, a page that exists says so.
  function saveNow() {
    return save().then(() => {
      if (cur && !isDirty() && saver.state === 'idle') setStatus('Saved');
    });
  }

  const ctl = {
    save,
    saveNow,
    load,
    keepDraft,
    flush: save,
    dirty: isDirty,
    // Whether a file is on its way into the text.
    uploading: () => uploads.size > 0,
    setMode,
    focusBody,
    stamp,
    fit,
    dispose,
    get mode() {
      return mode;
    },
    get lastEdit() {
      return lastEdit;
    },
    get note() {
      return cur;
    },
    get body() {
      return ta.value;
    },
    titleEl,
    titleErr,
    ta,
    view,
    wrap,
    status,
    size: sizeEl,
    notice,
    draftNotice,
    onMode: null,
  };
  S.editors.add(ctl);
  live.el.hidden = false;
  live.show();
  const kept = readDraft();
  if (kept) offerDraft(kept);
  showSize();
  return ctl;
}
