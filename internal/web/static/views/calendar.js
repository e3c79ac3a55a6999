// Tarn's journal calendar: a month grid with the days that have a page marked, worked by mouse
// or keyboard, and the look-up of the nearest day with a page for stepping over empty days.

import { addDays, fill, h, icon, isoDay, parseDay } from '../core/toolkit.js';
// The first day of the week as the person wants it, as Date.getDay counts (0 Sunday, 1 Monday).
import { weekStart } from '../state/prefs.js';
import { S } from '../state/state.js';

export { weekStart };
const DAYS_IN_WEEK = 7;

// Gives the days that have a journal page, as a set of YYYY-MM-DD texts. The sidebar's page
// list holds every journal day with text, so the calendar needs no request of its own.
export function writtenDays() {
  return new Set(S.pages.filter((p) => p.daily).map((p) => p.daily));
}

// Gives the nearest day before (dir -1) or after (dir 1) a day that has a page, or ''.
export function nearestWritten(day, dir) {
  let best = '';
  for (const d of writtenDays()) {
    if (dir < 0 ? d < day && d > best : d > day && (!best || d < best)) best = d;
  }
  return best;
}

// Gives the same day n months on, kept within the month it lands in (31 January + 1 month
// is 28 or 29 February).
function addMonths(day, n) {
  const d = parseDay(day);
  const want = d.getDate();
  const first = new Date(d.getFullYear(), d.getMonth() + n, 1);
  const last = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate();
  return isoDay(new Date(first.getFullYear(), first.getMonth(), Math.min(want, last)));
}

// Makes the calendar. open(day) is called with the day chosen; the focused day starts at the
// given day (today when none). Gives { el, redraw }.
export function calendar(open, start) {
  let focus = start || isoDay(new Date());
  const title = h('h2', { class: 'cal-title', id: 'cal-title', 'aria-live': 'polite' });
  const grid = h('table', { class: 'cal-grid', role: 'grid', 'aria-labelledby': 'cal-title' });
  const el = h('section', { class: 'card calendar', 'aria-label': 'Calendar' },
    h('div', { class: 'cal-head' },
      h('button', {
        type: 'button', class: 'ghost quiet btn-icon', 'aria-label': 'Previous month',
        onclick: () => move(addMonths(focus, -1), false),
      }, icon('prev', 16)),
      title,
      h('button', {
        type: 'button', class: 'ghost quiet btn-icon', 'aria-label': 'Next month',
        onclick: () => move(addMonths(focus, 1), false),
      }, icon('next', 16))),
    grid);

  // Moves the focused day, drawing its month; the focus follows when it was in the grid.
  function move(day, takeFocus) {
    focus = day;
    draw();
    if (takeFocus) {
      const b = grid.querySelector('[data-day="' + day + '"]');
      if (b) b.focus();
    }
  }

  function draw() {
    const d = parseDay(focus);
    const year = d.getFullYear();
    const month = d.getMonth();
    const today = isoDay(new Date());
    const written = writtenDays();
    title.textContent = d.toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
    const first = weekStart();
    // The week's days in order, named from a known week (4 January 1970 was a Sunday).
    const names = [];
    for (let k = 0; k < DAYS_IN_WEEK; k++) {
      const wd = new Date(1970, 0, 4 + ((first + k) % DAYS_IN_WEEK));
      names.push(h('th', { scope: 'col', abbr: wd.toLocaleDateString(undefined, { weekday: 'long' }) },
        wd.toLocaleDateString(undefined, { weekday: 'narrow' })));
    }
    const lead = (new Date(year, month, 1).getDay() - first + DAYS_IN_WEEK) % DAYS_IN_WEEK;
    const days = new Date(year, month + 1, 0).getDate();
    const rows = [];
    let cells = [];
    for (let k = 0; k < lead; k++) cells.push(h('td', { role: 'gridcell' }));
    for (let n = 1; n <= days; n++) {
      const day = isoDay(new Date(year, month, n));
      const has = written.has(day);
      const label = parseDay(day).toLocaleDateString(undefined,
        { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }) + (has ? ', written' : '');
      cells.push(h('td', { role: 'gridcell', 'aria-selected': day === focus ? 'true' : 'false' },
        h('button', {
          type: 'button', class: 'cal-day' + (has ? ' has' : '') + (day === today ? ' today' : ''),
          'data-day': day, tabindex: day === focus ? '0' : '-1', 'aria-label': label,
          'aria-current': day === today ? 'date' : null, onclick: () => open(day),
        }, String(n))));
      if (cells.length === DAYS_IN_WEEK) {
        rows.push(h('tr', null, cells));
        cells = [];
      }
    }
    if (cells.length) {
      while (cells.length < DAYS_IN_WEEK) cells.push(h('td', { role: 'gridcell' }));
      rows.push(h('tr', null, cells));
    }
    fill(grid, h('thead', null, h('tr', null, names)), h('tbody', null, rows));
  }

  grid.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const wd = (parseDay(focus).getDay() - weekStart() + DAYS_IN_WEEK) % DAYS_IN_WEEK;
    const to = {
      ArrowLeft: () => addDays(focus, -1),
      ArrowRight: () => addDays(focus, 1),
      ArrowUp: () => addDays(focus, -DAYS_IN_WEEK),
      ArrowDown: () => addDays(focus, DAYS_IN_WEEK),
      Home: () => addDays(focus, -wd),
      End: () => addDays(focus, DAYS_IN_WEEK - 1 - wd),
      PageUp: () => addMonths(focus, e.shiftKey ? -12 : -1),
      PageDown: () => addMonths(focus, e.shiftKey ? 12 : 1),
    }[e.key];
    if (!to) return;
    e.preventDefault();
    move(to(), true);
  });
  // A day of the grid that gets the focus (a click, a tap) becomes the focused one, so the keys
  // go on from there.
  grid.addEventListener('focusin', (e) => {
    const day = e.target.dataset && e.target.dataset.day;
    if (!day || day === focus) return;
    const was = grid.querySelector('[tabindex="0"]');
    if (was) {
      was.tabIndex = -1;
      was.parentElement.setAttribute('aria-selected', 'false');
    }
    e.target.tabIndex = 0;
    e.target.parentElement.setAttribute('aria-selected', 'true');
    focus = day;
  });

  draw();
  // Drawn again when the days with pages change; a focus in the grid stays on its day.
  return { el, redraw: () => move(focus, grid.contains(document.activeElement)) };
}
