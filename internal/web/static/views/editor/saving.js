// Saving one page: what is sent and when (the saver, core/save.js, decides when), the journal
// day made by its first text, and each failure shown by its kind. A conflict's choices are
// conflict.js's.

import { api, apiError } from '../../core/api.js';
import { makeSaver, MSG_CONFLICT } from '../../core/save.js';
import { fill, h, toast } from '../../core/toolkit.js';
import { changesSaved } from '../../nav/leave.js';
import { noteUrl, pageLimits } from '../../state/state.js';
import { utf8Bytes } from '../../text/caret.js';
import { showConflict } from './conflict.js';

const KEEPALIVE_LIMIT = 15000; // texts shorter than this may outlive the tab (fetch keep-alive)

const MSG_MERGED = 'Merged with changes from another device';
const MSG_TITLE_TAKEN = 'Another page already has this title. Pick a different one.';
const MSG_SESSION = 'Your session ended, so your latest changes are not saved yet. Your text is still here.';
const MSG_SESSION_HINT = 'Opens in a new tab. Come back afterwards and this page saves itself.';

// Adds to ed: saver, save, schedule (after an edit), load (a page the server holds now, shown
// in place of the text here) and saveNow (Ctrl+S). Reads and sets ed.cur and the marks of what
// is unsent (titleDirty, bodyDirty, badTitle, keepOther); tells ed.onCreated and ed.onSaved.
export function addSaving(ed) {
  // What would be sent now: the title when it changed (and was not refused as it stands), the
  // text when it changed.
  const unsent = () => ({
    title: ed.titleEl.value,
    body: ed.ta.value,
    sendTitle: ed.titleDirty && !ed.fixedTitle && ed.titleEl.value !== ed.badTitle,
    sendBody: ed.bodyDirty,
    keep: ed.keepOther,
  });

  const saver = makeSaver({
    dirty() {
      const u = unsent();
      return u.sendTitle || u.sendBody;
    },
    plan() {
      const u = unsent();
      ed.showSize();
      // A text past the limit is not sent: the server would refuse it at every try. It stays
      // here and in the browser until it is shorter.
      const limit = pageLimits().bytes;
      if (u.sendBody && limit && utf8Bytes(u.body) > limit) {
        const over = Math.ceil((utf8Bytes(u.body) - limit) / 1024);
        ed.showNotice('size:' + over, h('p', null, 'This page is ' + over + ' KB over the ' + limit / 1024 +
          ' KB limit; it is kept in this browser until it is shorter. Split it into subpages?'));
        ed.setStatus('Not saved');
        ed.keepDraft();
        return null;
      }
      if (ed.noticeKey().startsWith('size:')) ed.hideNotice();
      // A new page with nothing to show is never created.
      if (!ed.cur && !(u.sendTitle ? u.title : '').trim() && !u.body.trim()) {
        ed.titleDirty = false;
        ed.bodyDirty = false;
        ed.setStatus('');
        return null;
      }
      return u;
    },
    send,
    saved(reply, u) {
      if (reply && reply.merged && merged(reply, u)) return;
      const created = !u.sentTo;
      const before = ed.draftName();
      ed.cur = reply;
      if (u.keep) ed.keepOther = false;
      if (before !== ed.draftName()) ed.dropDraft(before);
      if (u.sendTitle) {
        if (ed.titleEl.value === u.title) ed.titleDirty = false;
        ed.badTitle = null;
        ed.hideTitleErr();
      }
      if ((u.sendBody || created) && ed.ta.value === u.body) ed.bodyDirty = false;
      ed.hideNotice();
      ed.setStatus(ed.isDirty() ? 'Unsaved' : 'Saved');
      if (ed.isDirty()) ed.keepDraft();
      else ed.dropDraft();
      if (created && ed.onCreated) ed.onCreated(ed.cur);
      if (ed.onSaved) ed.onSaved(ed.cur, u.sendTitle);
      changesSaved();
    },
    // A change made elsewhere while a save was out is looked at once saving is idle again.
    changed(state) {
      if (state === 'idle') ed.afterSave();
    },
    failed,
  });
  ed.saver = saver;
  ed.save = () => saver.save();
  ed.schedule = () => {
    saver.edited();
    ed.keepDraftSoon();
  };

  // Takes a save's answer that merged this text with changes made elsewhere: the merged text is
  // shown (the caret and scroll kept) and the person told once, with Undo, which saves this
  // device's text again over it (the merged text kept in the page's history). When the text
  // here changed again while the save was out, the merged page becomes the base of the next
  // save, which merges once more. Gives true when it handled the answer.
  function merged(reply, u) {
    const typed = ed.ta.value !== u.body || (u.sendTitle && ed.titleEl.value !== u.title);
    if (typed) {
      // The sent text is what both the merged page and the text here grew from.
      ed.cur = Object.assign({}, reply, { updated: u.baseTime, title: u.title, body: u.body });
      ed.schedule();
      return true;
    }
    ed.titleDirty = false;
    ed.bodyDirty = false;
    ed.hideNotice();
    ed.takeText(reply);
    changesSaved();
    toast(MSG_MERGED, false, {
      label: 'Undo',
      fn: () => {
        if (ed.disposed) return;
        if (!ed.fixedTitle && u.sendTitle) ed.titleEl.value = u.title;
        ed.ta.value = u.body;
        ed.titleDirty = !ed.fixedTitle && ed.titleEl.value !== (ed.cur.title || '');
        ed.bodyDirty = ed.ta.value !== (ed.cur.body || '');
        ed.keepOther = true;
        ed.redraw();
        ed.setStatus('Unsaved');
        ed.save();
      },
    });
    return true;
  }

  // Sends a plan: a new page is created, an existing one (a journal day made first) updated.
  async function send(u, keyFor) {
    ed.setStatus('Saving');
    if (!ed.cur && ed.date) await makeDay();
    const cur = ed.cur;
    u.sentTo = cur ? cur.id : '';
    u.baseTime = cur ? cur.updated : '';
    let req;
    if (!cur) {
      req = { title: u.sendTitle ? u.title : '', body: u.body, parent: ed.parent || '' };
    } else {
      // With the text it started from, a save that finds the page changed elsewhere since is
      // merged there instead of refused.
      req = { base: cur.updated, base_title: cur.title || '', base_body: cur.body || '' };
      if (u.sendTitle) req.title = u.title;
      if (u.sendBody) req.body = u.body;
      if (u.keep) req.keep = true;
    }
    // A short text may outlive the tab.
    const keepalive = u.body.length < KEEPALIVE_LIMIT;
    const headers = { 'Idempotency-Key': keyFor(JSON.stringify([u.sentTo, req])) };
    return cur ? api('PUT', noteUrl(cur.id), req, { keepalive, headers })
      : api('POST', '/api/notes', req, { keepalive, headers });
  }

  // Makes the journal day this editor writes, which its first text brings into being. A day
  // that has text already was written meanwhile (another tab, another device): a conflict.
  async function makeDay() {
    const day = await api('POST', '/api/daily', { date: ed.date });
    if (day.body.trim()) throw apiError(MSG_CONFLICT, { status: 409, data: { note: day } });
    ed.cur = day;
    if (ed.onCreated) ed.onCreated(ed.cur);
  }

  // Shows a failed save by its kind. Gives true when the text should be saved again at once.
  function failed(kind, err, u) {
    ed.keepDraft();
    if (kind === 'conflict') {
      ed.setStatus('Not saved');
      showConflict(ed, err.data.note, err.data.conflicts);
      return false;
    }
    if (kind === 'titleTaken' && u.sendTitle) {
      ed.badTitle = u.title;
      fill(ed.titleErr, MSG_TITLE_TAKEN);
      ed.titleErr.hidden = false;
      ed.setStatus('Unsaved');
      if (!ed.cur && ed.ta.value.trim()) ed.bodyDirty = true;
      return ed.bodyDirty; // saves the text (a new page untitled) at once
    }
    ed.setStatus('Not saved');
    if (kind === 'signedOut') {
      ed.showNotice('signin', h('div', { class: 'notice-body' },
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
      ed.showNotice('retry:' + text, h('p', null, text));
      return false;
    }
    toast((err && err.message) || String(err), true);
    return false;
  }

  // Shows a page the server holds now (the other version of a conflict, a restored version) in
  // place of the text here, which must have been saved or given up.
  ed.load = (other) => {
    ed.cur = other;
    ed.titleDirty = false;
    ed.bodyDirty = false;
    if (!ed.fixedTitle) ed.titleEl.value = other.title || '';
    ed.ta.value = other.body || '';
    ed.badTitle = null;
    ed.hideTitleErr();
    ed.hideNotice();
    ed.dropDraft();
    ed.setStatus('Saved');
    ed.redraw();
    if (ed.onSaved) ed.onSaved(ed.cur, true);
  };

  // Saves at once when asked (Ctrl+S); with nothing left to save, a page that exists says so.
  ed.saveNow = () => ed.save().then(() => {
    if (ed.cur && !ed.isDirty() && saver.state === 'idle') ed.setStatus('Saved');
  });
}
