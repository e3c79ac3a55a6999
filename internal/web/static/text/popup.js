// The suggestion list of a text box: rows placed below the caret, steered from the box's keys.

import { fill, h } from '../core/toolkit.js';
import { caretBelow } from './caret.js';

const POPUP_MARGIN = 270; // the suggestion list stays this far from the container's right edge

let popupCount = 0;

// Makes the suggestion list of a text box, placed in host (which positions it). Entries are
// {name, hint}; hint may be a function, worked out when the list is shown.
export function makePopup(ta, host) {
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
