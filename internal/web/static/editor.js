// Tarn page editor: one page's title and text in Live, Edit or View, saved on its own; and the
// writing aids of its text boxes (suggestions, list keys, bold and italic). The text box is the
// only source for saving: the live view (live.js) and View write every change back into it and
// announce it there as input, so saving and conflicts deal with one text.

import {
  act, api, apiError, btn, fill, h, hhmm, icon, inSelection, isoDay, MSG_OFFLINE, store, toast,
} from './toolkit.js';
import { md } from './markdown.js';
import { makeSaver } from './save.js';
import { pageByTitle, personal, S } from './app.js';

// ---- timings and limits ----

const PAGE_LIMIT = 262144; // the most bytes of text the server keeps in one page
const SIZE_SHOWN_AT = 0.8; // the size is shown once a page passes this share of the limit
const DRAFT_WAIT_MS = 300; // quiet time before typed text is kept in the browser
const SIZE_WAIT_MS = 250; // the size shown beside the status follows typing at most this often
const KEEPALIVE_LIMIT = 15000; // texts shorter than this may outlive the tab (fetch keep-alive)
const POPUP_HIDE_MS = 150; // lets a press on a suggestion row count before blur hides the list
const POPUP_MARGIN = 270; // the suggestion list stays this far from the container's right edge
const PAGE_CHOICES_MAX = 7;
const CARET_LINE_FALLBACK = 24; // line height when the box's cannot be read
export const TEXT_PLACEHOLDER = "Write something, or type '/' for commands, '[[' to link a page";

// ---- text helpers ----

// Gives the offset of the start of the line that holds off.
export function lineStart(text, off) {
  return text.lastIndexOf('\n', off - 1) + 1;
}

// Gives the offset of the end of the line that holds off (before its line feed).
function lineEnd(text, off) {
  const i = text.indexOf('\n', off);
  return i < 0 ? text.length : i;
}

// Raises an input event on a text box, as typing would.
export function announce(ta) {
  ta.dispatchEvent(new Event('input', { bubbles: true }));
}

// Tells whether a key event belongs to characters being composed by an input method.
export function composing(e) {
  return e.isComposing || e.keyCode === 229;
}

// Gives the text with the first task box on line idx set to ticked or cleared.
export function tickLine(text, idx, on) {
  const lines = text.split('\n');
  if (idx < 0 || idx >= lines.length) return text;
  lines[idx] = lines[idx].replace(/\[[ xX]\]/, on ? '[x]' : '[ ]');
  return lines.join('\n');
}

// Tells whether a click landed on something that acts by itself (a link, box or button).
export function clickOnControl(e) {
  return !!(e.target instanceof Element && e.target.closest('a, input, button, select, textarea'));
}

// ---- editing through the browser ----

// Replaces start..end of a text box with text through the browser's own editing, so the change
// joins the undo history and raises input like typing; falls back to setting the value.
function replaceRange(ta, start, end, text) {
  ta.focus();
  ta.setSelectionRange(start, end);
  if (start === end && !text) return;
  let done = false;
  try {
    done = text ? document.execCommand('insertText', false, text)
      : document.execCommand('delete', false);
  } catch (e) {
    done = false;
  }
  if (done) return;
  ta.value = ta.value.slice(0, start) + text + ta.value.slice(end);
  const at = start + text.length;
  ta.setSelectionRange(at, at);
  announce(ta);
}

// The box styles that decide where its text wraps, copied onto the measuring mirror.
const MIRROR_STYLES = ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'lineHeight',
  'letterSpacing', 'paddingTop', 'paddingLeft', 'paddingRight', 'tabSize', 'wordSpacing'];

// Gives the caret's position at offset off inside a text box: x and y in pixels from the start
// of its text (padding excluded) and the line height. Measured with an off-screen copy that
// wraps like the box and holds the text before the caret followed by a marker.
export function caretXY(ta, off) {
  const cs = getComputedStyle(ta);
  const mirror = h('div', { class: 'mirror', 'aria-hidden': 'true' });
  for (const p of MIRROR_STYLES) mirror.style[p] = cs[p];
  const padL = parseFloat(cs.paddingLeft) || 0;
  const padR = parseFloat(cs.paddingRight) || 0;
  const padT = parseFloat(cs.paddingTop) || 0;
  mirror.style.boxSizing = 'content-box';
  mirror.style.width = Math.max(0, ta.clientWidth - padL - padR) + 'px';
  const mark = h('span', null, '|');
  fill(mirror, ta.value.slice(0, off), mark);
  document.body.appendChild(mirror);
  const x = mark.offsetLeft - padL;
  const y = mark.offsetTop - padT;
  mirror.remove();
  const lh = parseFloat(cs.lineHeight);
  return { x, y, lh: lh > 0 ? lh : CARET_LINE_FALLBACK };
}

// Gives the point below the caret at pos (from caretXY) of a text box, in pixels from the top
// left of host's padding box. Measured on screen: a box inside a run of the live view has that
// contained run, not the host, as its offset parent.
export function caretBelow(ta, pos, host) {
  const cs = getComputedStyle(ta);
  const r = ta.getBoundingClientRect();
  const hr = host.getBoundingClientRect();
  return {
    x: r.left - hr.left - host.clientLeft + host.scrollLeft + ta.clientLeft + (parseFloat(cs.paddingLeft) || 0) + pos.x,
    y: r.top - hr.top - host.clientTop + host.scrollTop + ta.clientTop + (parseFloat(cs.paddingTop) || 0) +
      pos.y + pos.lh - ta.scrollTop,
  };
}

// ---- suggestion list ----

let popupCount = 0;

// Makes the suggestion list of a text box, placed in host (which positions it). Entries are
// {name, hint}; hint may be a function, worked out when the list is shown.
function makePopup(ta, host) {
  const id = 'popup-' + ++popupCount;
  // The list scrolls, so it is in the tab order for axe's sake; it is only open while its box
  // has the focus and takes Tab itself, and a press on it never moves the focus off the box.
  const el = h('div', {
    class: 'popup', id, role: 'listbox', 'aria-label': 'Suggestions', tabindex: '0', hidden: true,
    onmousedown: (e) => e.preventDefault(),
  });
  host.appendChild(el);
  let entries = [];
  let rows = [];
  let sel = 0;
  let onPick = null;

  const mark = () => {
    rows.forEach((r, i) => {
      r.classList.toggle('on', i === sel);
      r.setAttribute('aria-selected', i === sel ? 'true' : 'false');
    });
    if (rows[sel]) {
      ta.setAttribute('aria-activedescendant', rows[sel].id);
      rows[sel].scrollIntoView({ block: 'nearest' });
    }
  };

  const pop = {
    el,
    get open() {
      return !el.hidden;
    },
    // Shows entries at the caret position pos (from caretXY); picking one calls pick(entry).
    show(list, pick, pos) {
      if (!list.length) {
        pop.hide();
        return;
      }
      entries = list;
      onPick = pick;
      sel = 0;
      rows = list.map((en, i) => {
        const hint = typeof en.hint === 'function' ? en.hint() : en.hint;
        return h('div', {
          class: 'popup-row', role: 'option', id: id + '-' + i, 'aria-selected': 'false',
          onmousedown: (e) => {
            e.preventDefault(); // keeps the focus in the box
            sel = i;
            pop.pick();
          },
        }, h('span', { class: 'popup-name' }, en.name),
        hint ? h('span', { class: 'popup-hint' }, hint) : null);
      });
      fill(el, rows);
      el.hidden = false;
      ta.setAttribute('aria-controls', id);
      const { x: left, y: top } = caretBelow(ta, pos, host);
      el.style.left = Math.max(0, Math.min(left, host.clientWidth - POPUP_MARGIN)) + 'px';
      el.style.top = top + 'px';
      mark();
    },
    hide() {
      if (el.hidden) return;
      el.hidden = true;
      fill(el);
      entries = [];
      rows = [];
      onPick = null;
      ta.removeAttribute('aria-activedescendant');
    },
    // Moves the selection one step (1 down, -1 up), wrapping around at both ends.
    move(step) {
      if (!rows.length) return;
      sel = (sel + step + rows.length) % rows.length;
      mark();
    },
    // Picks the selected entry.
    pick() {
      const en = entries[sel];
      const fn = onPick;
      pop.hide();
      if (en && fn) fn(en);
    },
  };
  return pop;
}

// ---- slash commands and page choices ----

const TICKS = '```';

// The slash commands, in the order the list shows them. text and hint may be functions of
// the moment; caret places the caret that many characters after the "/"; again looks again.
const SLASH = [
  { name: 'Heading 1', hint: '#', keys: 'h1 heading title', text: '# ' },
  { name: 'Heading 2', hint: '##', keys: 'h2 heading', text: '## ' },
  { name: 'Heading 3', hint: '###', keys: 'h3 heading', text: '### ' },
  { name: 'To-do list', hint: '- [ ]', keys: 'todo task checkbox check', text: '- [ ] ' },
  { name: 'Bulleted list', hint: '-', keys: 'bullet list ul', text: '- ' },
  { name: 'Numbered list', hint: '1.', keys: 'number list ol', text: '1. ' },
  { name: 'Quote', hint: '>', keys: 'quote callout', text: '> ' },
  { name: 'Code block', hint: TICKS, keys: 'code pre', text: TICKS + '\n\n' + TICKS, caret: 4 },
  { name: 'Divider', hint: '---', keys: 'divider line hr rule', text: '---\n' },
  { name: 'Link to a page', hint: '[[', keys: 'link page wiki mention', text: '[[', again: true },
  {
    name: 'Link to today', hint: () => isoDay(new Date()), keys: 'today date journal day',
    text: () => '[[' + isoDay(new Date()) + ']]',
  },
  {
    name: 'Current time', hint: () => hhmm(new Date()), keys: 'time clock now',
    text: () => hhmm(new Date()) + ' ',
  },
  { name: 'File', hint: 'Upload', keys: 'file upload attach image picture photo pdf', pick: true },
];

// Gives the slash commands for a lower-case query: all for an empty one, else those whose
// name or key words contain it.
function slashChoices(q) {
  return SLASH.filter((c) => !q || c.name.toLowerCase().includes(q) || c.keys.includes(q));
}

// Gives a page's entry in the page list by ID, or undefined.
function refById(id) {
  if (!id || !S.byId) return undefined;
  return S.byId instanceof Map ? S.byId.get(id) : S.byId[id];
}

// Gives the page entries for a "[[" query: exact title first, then titles beginning with it,
// then the rest, by title; at most seven, plus an entry that creates the page when no page
// has that title.
function pageChoices(query) {
  const q = String(query).trim().toLowerCase();
  const place = (t) => (t === q ? 0 : t.startsWith(q) ? 1 : 2);
  const found = (S.pages || [])
    .filter((p) => p.title && (!q || p.title.toLowerCase().includes(q)))
    .map((p) => ({ p, place: place(p.title.toLowerCase()) }));
  found.sort((a, b) => a.place - b.place || a.p.title.localeCompare(b.p.title));
  const out = found.slice(0, PAGE_CHOICES_MAX).map(({ p }) => {
    const parent = refById(p.parent);
    return { name: p.title, hint: p.daily ? 'Journal' : parent ? parent.name : '', target: p.title };
  });
  if (q && !pageByTitle(query)) {
    const typed = String(query).trim();
    out.push({ name: 'Create "' + typed + '"', hint: 'New page', target: typed });
  }
  return out;
}

// ---- lists ----

// A list item's prefix: indentation, marker, white space and an optional task box.
const LIST_PREFIX = /^([ \t]*)([-*+]|(\d+)([.)]))([ \t]+)(\[[ xX]\][ \t]+)?/;
// A line that Tab and Shift+Tab indent: indentation, a marker and a white-space character.
const LIST_INDENT = /^[ \t]*(?:[-*+]|\d+[.)])[ \t]/;

// Continues the list on Enter: a new item after the caret, or ends the list on an empty item.
// Gives whether it applied.
function continueList(ta) {
  const c = ta.selectionStart;
  if (c !== ta.selectionEnd) return false;
  const v = ta.value;
  const ls = lineStart(v, c);
  const le = lineEnd(v, c);
  const line = v.slice(ls, le);
  const m = LIST_PREFIX.exec(line);
  if (!m || c - ls < m[0].length) return false;
  if (line.trim() === m[0].trim()) {
    replaceRange(ta, ls, le, '');
    return true;
  }
  const marker = m[3] ? (BigInt(m[3]) + 1n).toString() + m[4] : m[2];
  replaceRange(ta, c, c, '\n' + m[1] + marker + ' ' + (m[6] ? '[ ] ' : ''));
  return true;
}

// Indents (Tab) or outdents (Shift+Tab) a list item by two spaces. Gives whether it applied.
function indentList(ta, back) {
  const c = ta.selectionStart;
  if (c !== ta.selectionEnd) return false;
  const v = ta.value;
  const ls = lineStart(v, c);
  const line = v.slice(ls, lineEnd(v, c));
  if (!LIST_INDENT.test(line)) return false;
  if (!back) {
    replaceRange(ta, ls, ls, '  ');
    ta.setSelectionRange(c + 2, c + 2);
    return true;
  }
  const n = line.startsWith('  ') ? 2 : /^[ \t]/.test(line) ? 1 : 0;
  if (n) {
    replaceRange(ta, ls, ls + n, '');
    const at = Math.max(ls, c - n);
    ta.setSelectionRange(at, at);
  }
  return true;
}

// Wraps the selection in mark (** or *) and keeps the wrapped text selected.
function wrapSelection(ta, mark) {
  const s = ta.selectionStart;
  const e = ta.selectionEnd;
  const inner = ta.value.slice(s, e);
  replaceRange(ta, s, e, mark + inner + mark);
  ta.setSelectionRange(s + mark.length, s + mark.length + inner.length);
}

// ---- files ----

// The event a text box raises when the File command asks for the file picker.
const PICK_FILE = 'tarn-pick-file';

// The upload module, fetched once a box that takes files is first used.
let attachLoad = null;
function attachModule() {
  if (!attachLoad) {
    attachLoad = import('./attach.js').catch((e) => {
      attachLoad = null;
      throw e;
    });
  }
  return attachLoad;
}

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

// Puts text into a plain text box at offset at, keeping the person's caret or selection where
// it was in their text. In a box that has the focus the change joins its undo history.
export function insertInto(ta, at, text) {
  const pos = Math.max(0, Math.min(at, ta.value.length));
  const s = ta.selectionStart;
  const e = ta.selectionEnd;
  const shift = (x) => (x >= pos ? x + text.length : x);
  if (document.activeElement === ta) {
    replaceRange(ta, pos, pos, text);
  } else {
    ta.value = ta.value.slice(0, pos) + text + ta.value.slice(pos);
    announce(ta);
  }
  ta.setSelectionRange(shift(s), shift(e));
}

// ---- writing aids ----

// Equips a text box with the suggestion list (placed in host), the list keys, and Ctrl+B and
// Ctrl+I. Gives the suggestion list.
export function enhance(ta, host) {
  const pop = makePopup(ta, host);

  // Works out what the list shows for the text before the caret.
  const look = () => {
    if (document.activeElement !== ta) {
      pop.hide();
      return;
    }
    const s = ta.selectionStart;
    if (ta.selectionEnd > s) {
      pop.hide();
      return;
    }
    const v = ta.value;
    const before = v.slice(lineStart(v, s), s);
    let m = /\[\[([^[\]|\n]*)$/.exec(before);
    if (m) {
      const from = s - m[1].length;
      pop.show(pageChoices(m[1]), (en) => {
        let end = ta.selectionStart;
        if (ta.value.startsWith(']]', end)) end += 2;
        replaceRange(ta, from, end, en.target + ']]');
      }, caretXY(ta, s));
      return;
    }
    m = /^[^\S\n]*\/([A-Za-z0-9]{0,16})$/.exec(before);
    if (m) {
      const slash = s - m[1].length - 1;
      pop.show(slashChoices(m[1].toLowerCase()), (cmd) => {
        if (cmd.pick) {
          // The command's text goes; the box's owner opens the file picker (see takeFiles).
          replaceRange(ta, slash, ta.selectionStart, '');
          ta.dispatchEvent(new CustomEvent(PICK_FILE, { bubbles: true }));
          return;
        }
        const text = typeof cmd.text === 'function' ? cmd.text() : cmd.text;
        replaceRange(ta, slash, ta.selectionStart, text);
        if (cmd.caret !== undefined) ta.setSelectionRange(slash + cmd.caret, slash + cmd.caret);
        if (cmd.again) look();
      }, caretXY(ta, s));
      return;
    }
    pop.hide();
  };

  ta.addEventListener('input', look);
  ta.addEventListener('click', look);
  ta.addEventListener('keyup', (e) => {
    if (['ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(e.key)) look();
  });
  ta.addEventListener('blur', () => setTimeout(() => {
    if (document.activeElement !== ta) pop.hide();
  }, POPUP_HIDE_MS));
  ta.addEventListener('keydown', (e) => {
    if (composing(e)) return;
    if (pop.open) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        pop.move(e.key === 'ArrowDown' ? 1 : -1);
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        pop.pick();
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        pop.hide();
        return;
      }
    }
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.key === 'Enter' && !ctrl && !e.altKey && !e.shiftKey) {
      if (continueList(ta)) e.preventDefault();
    } else if (e.key === 'Tab' && !ctrl && !e.altKey) {
      if (indentList(ta, e.shiftKey)) e.preventDefault();
    } else if (ctrl && !e.altKey && !e.shiftKey && (e.key === 'b' || e.key === 'B')) {
      e.preventDefault();
      wrapSelection(ta, '**');
    } else if (ctrl && !e.altKey && !e.shiftKey && (e.key === 'i' || e.key === 'I')) {
      e.preventDefault();
      wrapSelection(ta, '*');
    }
  });
  return pop;
}

// Gives the number of bytes of a text in UTF-8, without making the bytes.
function utf8Bytes(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// ---- page editor ----

// The live view's module: loaded with the first page opened, not before the shell is shown.
let liveModule = null;
export async function loadLive() {
  if (!liveModule) liveModule = await import('./live.js');
  return liveModule;
}

const MSG_TITLE_TAKEN = 'Another page already has this title. Pick a different one.';
export const MSG_CONFLICT = 'This page changed somewhere else, probably on another device.';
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
