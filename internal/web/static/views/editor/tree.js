// The page editor's elements and what they show: the title and its error, the text box with the
// live view and View beside it, the status, the size beside it near the limit, and the notices.

import { fill, h, icon } from '../../core/toolkit.js';
import { pageLimits } from '../../state/state.js';
import { enhance, TEXT_PLACEHOLDER } from '../../text/aids.js';
import { tickLine, utf8Bytes } from '../../text/caret.js';
import { md } from '../../text/markdown.js';

const SIZE_SHOWN_AT = 0.8; // the size is shown once a page passes this share of the limit
const SIZE_WAIT_MS = 250; // the size shown beside the status follows typing at most this often

// Adds the elements to ed, with makeLive (the live view's maker, loaded already), and what
// shows in them: setStatus, isDirty, showNotice, hideNotice, hideTitleErr, fit, renderView,
// redraw, showSize, showSizeSoon and endTree (at dispose). Reads ed.cur and ed.fixedTitle; a
// notice's choice hands the focus to ed.focusBody, a ticked task in View to ed.schedule.
export function buildTree(ed, makeLive) {
  const { fixedTitle, cur } = ed;
  const titleChars = pageLimits().title;
  const titleEl = h('input', {
    class: 'title-input', type: 'text', placeholder: 'Untitled', 'aria-label': 'Page title',
    maxlength: titleChars || null, autocomplete: 'off', spellcheck: 'true',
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
  const live = makeLive(ta);
  const wrap = h('div', { class: 'editor-wrap' }, ta, live.el, view);
  enhance(ta, wrap);
  const status = h('span', { class: 'sub', role: 'status' });
  const notice = h('div', { class: 'notice notice-warning', hidden: true });
  const draftNotice = h('div', { class: 'notice notice-warning draft-notice', hidden: true });
  const sizeEl = h('span', { class: 'sub page-size' });
  Object.assign(ed, { titleEl, titleErr, ta, view, live, wrap, status, notice, draftNotice, sizeEl });
  let noticeKey = '';

  ed.setStatus = (text) => {
    if (status.textContent !== text) status.textContent = text;
  };
  ed.isDirty = () => ed.titleDirty || ed.bodyDirty;

  // Shows kids in the notice under key; the same notice shown again is left as it is.
  ed.showNotice = (key, ...kids) => {
    if (noticeKey === key && !notice.hidden) return;
    noticeKey = key;
    fill(notice, icon('alert'), kids);
    notice.hidden = false;
  };
  ed.noticeKey = () => noticeKey;
  ed.hideNotice = () => {
    // A choice made in the notice hands the focus back to the text, not to the page.
    const hadFocus = notice.contains(document.activeElement);
    noticeKey = '';
    notice.hidden = true;
    fill(notice);
    if (hadFocus) ed.focusBody(true);
  };
  ed.hideTitleErr = () => {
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
  ed.fit = fit;
  window.addEventListener('resize', fit);

  // Renders the text into the view area.
  ed.renderView = () => {
    if (!ta.value.trim()) {
      fill(view, h('p', { class: 'dim' }, 'Nothing here yet. Click to start writing.'));
      return;
    }
    fill(view, md(ta.value, (idx, on) => {
      ta.value = tickLine(ta.value, idx, on);
      ed.bodyDirty = true;
      ed.setStatus('Unsaved');
      ed.renderView();
      ed.schedule();
    }, true));
  };

  // Redraws whatever the current mode shows after the text was replaced from outside.
  ed.redraw = () => {
    if (ed.mode === 'read') ed.renderView();
    else if (ed.mode === 'live') live.refresh();
    fit();
  };

  // Shows the text's size beside the status once it nears the limit, as in "240 of 256 KB".
  ed.showSize = () => {
    const limit = pageLimits().bytes;
    const n = utf8Bytes(ta.value);
    const text = limit && n > limit * SIZE_SHOWN_AT ? Math.round(n / 1024) + ' of ' + limit / 1024 + ' KB' : '';
    if (sizeEl.textContent !== text) sizeEl.textContent = text;
  };

  // Measuring reads the whole text, so while typing it is done at most every SIZE_WAIT_MS.
  let sizeTimer = 0;
  ed.showSizeSoon = () => {
    if (!sizeTimer) sizeTimer = setTimeout(() => {
      sizeTimer = 0;
      ed.showSize();
    }, SIZE_WAIT_MS);
  };

  ed.endTree = () => {
    window.removeEventListener('resize', fit);
    clearTimeout(sizeTimer);
  };
}
