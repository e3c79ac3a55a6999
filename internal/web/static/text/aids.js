// Tarn's writing aids in a text box: the suggestion list for page links and slash commands,
// the list keys (Enter continues a list, Tab indents it) and Ctrl+B and Ctrl+I.

import { hhmm, isoDay } from '../core/toolkit.js';
import { pageByTitle, S } from '../state/state.js';
import { caretXY, composing, lineEnd, lineStart, replaceRange } from './caret.js';
import { PICK_FILE } from './files.js';
import { makePopup } from './popup.js';
import { PICK_TEMPLATE } from './templates.js';

const POPUP_HIDE_MS = 150; // lets a press on a suggestion row count before blur hides the list
const PAGE_CHOICES_MAX = 7;
export const TEXT_PLACEHOLDER = "Write something, or type '/' for commands, '[[' to link a page";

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
  { name: 'File', hint: 'Upload', keys: 'file upload attach image picture photo pdf', pick: PICK_FILE },
  { name: 'Template', hint: 'Insert', keys: 'template', pick: PICK_TEMPLATE },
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

// Gives the page entries for a "[[" query: exact title (or alias) first, then those beginning
// with it, then the rest, by name; at most seven, plus an entry that creates the page when no
// page has that title. A page's aliases are entries of their own, which link by the alias.
export function pageChoices(query) {
  const q = String(query).trim().toLowerCase();
  const place = (t) => (t === q ? 0 : t.startsWith(q) ? 1 : 2);
  const found = [];
  for (const p of S.pages || []) {
    for (const name of [p.title, ...(p.aliases || [])]) {
      const low = String(name || '').toLowerCase();
      // An alias that names another page (a title, or one two pages share) is left out.
      if (!low || (q && !low.includes(q)) || (name !== p.title && pageByTitle(low) !== p)) continue;
      found.push({ p, name, place: place(low) });
    }
  }
  found.sort((a, b) => a.place - b.place || a.name.localeCompare(b.name));
  const out = found.slice(0, PAGE_CHOICES_MAX).map(({ p, name }) => {
    const parent = refById(p.parent);
    const hint = name !== p.title ? p.title || p.name : p.daily ? 'Journal' : parent ? parent.name : '';
    return { name, hint, target: name };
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
    // A slash opens the commands at a line's start or after a space, never inside a word.
    m = /(?:^|[^\S\n])\/([A-Za-z0-9]{0,16})$/.exec(before);
    if (m) {
      const slash = s - m[1].length - 1;
      pop.show(slashChoices(m[1].toLowerCase()), (cmd) => {
        if (cmd.pick) {
          // The command's text goes; the box's owner asks for the file or the template.
          replaceRange(ta, slash, ta.selectionStart, '');
          ta.dispatchEvent(new CustomEvent(cmd.pick, { bubbles: true }));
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
