// Tarn client toolkit: the element builder, small builders, icons, dates, local storage, actions
// and their toasts, menus and dialogs. Nothing here knows about pages; the API call is api.js.

// ---- elements ----

// Adds children to el, flattening arrays to any depth and skipping null and false.
export function addKids(el, kids) {
  if (kids === null || kids === undefined || kids === false) return;
  if (Array.isArray(kids)) {
    for (const k of kids) addKids(el, k);
    return;
  }
  el.appendChild(kids instanceof Node ? kids : document.createTextNode(String(kids)));
}

// Makes one element: props become listeners (on...), class, value, checked or attributes.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  let value = null;
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === null || v === undefined || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'class') el.className = v;
      else if (k === 'value') value = v;
      else if (k === 'checked') el.checked = true;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  addKids(el, kids);
  if (value !== null) el.value = value;
  return el;
}

// Replaces el's children under the same flattening rules as h.
export function fill(el, ...kids) {
  el.replaceChildren();
  addKids(el, kids);
  return el;
}

// ---- icons ----

// Line drawings on a 24-unit square; each entry is a list of [tag, attributes].
const ICONS = {
  fin: [['path', { d: 'M3 19.5C8 17 13 11.5 16.5 4c-.8 6 .7 11.5 4.5 15.5z' }]],
  notes: [['path', { d: 'M6 3h8l4 4v14H6z' }], ['path', { d: 'M14 3v4h4M9 12h6M9 16h6' }]],
  home: [['path', { d: 'M3.5 11 12 4l8.5 7' }], ['path', { d: 'M5.5 9.5V20h13V9.5M10 20v-5h4v5' }]],
  today: [['rect', { x: 4, y: 5, width: 16, height: 15, rx: 2 }],
    ['path', { d: 'M4 10h16M8 3v4M16 3v4M11.5 14.5h1' }]],
  journal: [['path', { d: 'M12 6.5C10 5 7 4.5 3.5 5v13c3.5-.5 6.5 0 8.5 1.5 2-1.5 5-2 8.5-1.5V5C17 4.5 14 5 12 6.5z' }],
    ['path', { d: 'M12 6.5v13' }]],
  pin: [['path', { d: 'M9 3.5h6M10 3.5v5.5l-3 4h10l-3-4V3.5M12 13v7.5' }]],
  tag: [['path', { d: 'M5 9h15M4 15h15M10.5 4 8.5 20M15.5 4l-2 16' }]],
  trash: [['path', { d: 'M4 7h16M9.5 7V4.5h5V7M6 7l1 13h10l1-13M10 11v5.5M14 11v5.5' }]],
  edit: [['path', { d: 'M4.5 19.5l1-4.5L16 4.5l3.5 3.5L9 18.5z' }], ['path', { d: 'M13.5 7l3.5 3.5' }]],
  restore: [['path', { d: 'M4.5 12a7.5 7.5 0 1 0 2.3-5.4' }], ['path', { d: 'M4.5 4v5h5' }]],
  clock: [['circle', { cx: 12, cy: 12, r: 8.5 }], ['path', { d: 'M12 7.5V12l3 2' }]],
  view: [['path', { d: 'M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z' }],
    ['circle', { cx: 12, cy: 12, r: 3 }]],
  download: [['path', { d: 'M12 4v11M7.5 10.5 12 15l4.5-4.5M4.5 15v4.5h15V15' }]],
  upload: [['path', { d: 'M12 15V4M7.5 8.5 12 4l4.5 4.5M4.5 15v4.5h15V15' }]],
  search: [['circle', { cx: 11, cy: 11, r: 6.5 }], ['path', { d: 'M16 16l4.5 4.5' }]],
  link: [['path', { d: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1' }],
    ['path', { d: 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1' }]],
  move: [['path', { d: 'M12 3v18M3 12h18M9 6l3-3 3 3M9 18l3 3 3-3M6 9l-3 3 3 3M18 9l3 3-3 3' }]],
  settings: [['circle', { cx: 12, cy: 12, r: 8 }], ['circle', { cx: 12, cy: 12, r: 2.5 }],
    ['path', { d: 'M12 4v5.5M12 14.5V20M5.1 8l4.7 2.7M14.2 13.3l4.7 2.7M5.1 16l4.7-2.7M14.2 10.7 18.9 8' }]],
  out: [['path', { d: 'M13.5 4h-8v16h8' }], ['path', { d: 'M10 12h10M16.5 8.5 20 12l-3.5 3.5' }]],
  menu: [['path', { d: 'M4 7h16M4 12h16M4 17h16' }]],
  close: [['path', { d: 'M6 6l12 12M18 6 6 18' }]],
  add: [['path', { d: 'M12 5v14M5 12h14' }]],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7' }]],
  copy: [['rect', { x: 8.5, y: 8.5, width: 11, height: 11, rx: 2 }], ['path', { d: 'M15.5 8.5V5.5a1 1 0 0 0-1-1h-9a1 1 0 0 0-1 1v9a1 1 0 0 0 1 1h3' }]],
  dark: [['path', { d: 'M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z' }]],
  alert: [['path', { d: 'M12 4 2.5 20h19z' }], ['path', { d: 'M12 10v4.5M12 17.5v.01' }]],
  lock: [['rect', { x: 5, y: 10.5, width: 14, height: 10, rx: 2 }], ['path', { d: 'M8 10.5V7.5a4 4 0 0 1 8 0v3' }]],
  prev: [['path', { d: 'M15 5l-7 7 7 7' }]],
  next: [['path', { d: 'M9 5l7 7-7 7' }]],
  chev: [['path', { d: 'M9.5 6l6 6-6 6' }]],
  more: [['circle', { cx: 5.5, cy: 12, r: 1 }], ['circle', { cx: 12, cy: 12, r: 1 }], ['circle', { cx: 18.5, cy: 12, r: 1 }]],
};

const SVG_NS = 'http://www.w3.org/2000/svg';

// Makes a named icon (size 16, 18 or 22; 18 unless given), hidden from assistive technology.
export function icon(name, size) {
  const px = size || 18;
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attrs = {
    class: 'icon icon-' + px, width: px, height: px, viewBox: '0 0 24 24', fill: 'none',
    stroke: 'currentColor', 'stroke-width': 1.75, 'stroke-linecap': 'round',
    'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, String(v));
  for (const [tag, a] of ICONS[name] || []) {
    const part = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(a)) part.setAttribute(k, String(v));
    svg.appendChild(part);
  }
  return h('span', { class: 'inline-icon', 'aria-hidden': 'true' }, svg);
}

// ---- small builders ----

// Makes a button with an optional 16-unit icon before its label; class ghost unless given.
export function btn(label, iconName, onclick, cls) {
  return h('button', { type: 'button', class: cls || 'ghost', onclick },
    iconName ? icon(iconName, 16) : null, label ? h('span', null, label) : null);
}

// Makes the brand mark: the fin and the word Tarn.
export function brand() {
  return h('span', { class: 'brand' }, icon('fin', 22), h('span', { class: 'brand-word' }, 'Tarn'));
}

// Makes a rounded status label, optionally toned (badge-accent, badge-success ...).
export function badge(text, tone) {
  return h('span', { class: 'badge' + (tone ? ' badge-' + tone : '') }, text);
}

// Makes the dashed box shown where a list has nothing to show.
export function emptyState(iconName, title, text, action) {
  return h('div', { class: 'empty' }, icon(iconName, 22), h('h3', null, title),
    text ? h('p', null, text) : null, action || null);
}

// Makes a loading placeholder card with five shimmering bars.
export function skeleton() {
  return h('div', { class: 'card', role: 'status', 'aria-busy': 'true' },
    h('span', { class: 'sr-only' }, 'Loading'),
    ['w60', 'w100', 'w90', 'w100', 'w75'].map((w) => h('div', { class: 'skeleton ' + w })));
}

// Makes a card with an optional second-level heading.
export function card(title, ...kids) {
  return h('section', { class: 'card' }, title ? h('h2', null, title) : null, kids);
}

// Makes a view header: a first-level heading, an optional text and an optional primary button
// ({label, onclick, icon}; the icon add unless given).
export function pageHeader(title, text, button) {
  return h('header', { class: 'page-h' },
    h('div', { class: 'page-h-text' }, h('h1', null, title), text ? h('p', { class: 'dim' }, text) : null),
    button ? btn(button.label, button.icon || 'add', button.onclick, 'btn') : null);
}

// ---- dates and times (local time zone and locale) ----

const pad2 = (n) => String(n).padStart(2, '0');

// Gives hours and minutes as HH:MM.
export function hhmm(time) {
  const d = new Date(time);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

// Gives the locale's short date and time, as in "Mar 4, 2026, 9:05 AM".
export function fmtTime(time) {
  return new Date(time).toLocaleString(undefined, {
    month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit',
  });
}

// Gives a date as YYYY-MM-DD in local time.
export function isoDay(date) {
  const d = date ? new Date(date) : new Date();
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}

// Gives local midnight of a YYYY-MM-DD text.
export function parseDay(text) {
  const [y, m, d] = String(text).split('-').map(Number);
  return new Date(y, m - 1, d);
}

// Gives the YYYY-MM-DD text n calendar days after the given one.
export function addDays(text, n) {
  const d = parseDay(text);
  d.setDate(d.getDate() + n);
  return isoDay(d);
}

// Gives "Today", "Yesterday" or the locale's long form of a YYYY-MM-DD day.
export function dayLabel(day) {
  const today = isoDay(new Date());
  if (day === today) return 'Today';
  if (day === addDays(today, -1)) return 'Yesterday';
  const d = parseDay(day);
  const opts = { weekday: 'long', month: 'long', day: 'numeric' };
  if (d.getFullYear() !== new Date().getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(undefined, opts);
}

// Tells whether a text has the shape YYYY-MM-DD (no range check).
export function isDay(text) {
  return /^\d{4}-\d{2}-\d{2}$/.test(String(text));
}

// Upper-cases the first character.
export function cap(text) {
  const s = String(text || '');
  if (!s) return s;
  const first = String.fromCodePoint(s.codePointAt(0));
  return first.toUpperCase() + s.slice(first.length);
}

// Gives a number of bytes in the units people read (1024 to the next), as in "240 KB".
export function sizeText(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, Number(bytes) || 0);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const shown = u === 0 || v >= 10 ? Math.round(v) : Math.round(v * 10) / 10;
  return shown.toLocaleString('en') + ' ' + units[u];
}

// Tells whether the person has text selected, so that a click ending a selection does nothing.
export function inSelection() {
  const sel = window.getSelection ? window.getSelection() : null;
  return !!sel && !sel.isCollapsed && sel.toString().length > 0;
}

// ---- local storage ----

// Local storage that never throws; when the browser refuses storage, values live in memory
// for the life of the page.
export const store = (() => {
  const mem = new Map();
  let memOnly = false;
  return {
    get(key) {
      if (!memOnly) {
        try {
          const v = window.localStorage.getItem(key);
          return v === null ? '' : v;
        } catch (e) {
          memOnly = true;
        }
      }
      return mem.get(key) || '';
    },
    // Gives the names of the stored values that begin with prefix.
    keys(prefix) {
      const out = new Set([...mem.keys()].filter((k) => k.startsWith(prefix)));
      if (!memOnly) {
        try {
          for (let i = 0; i < window.localStorage.length; i++) {
            const k = window.localStorage.key(i);
            if (k && k.startsWith(prefix)) out.add(k);
          }
        } catch (e) {
          memOnly = true;
        }
      }
      return [...out];
    },
    set(key, value) {
      const v = value === null || value === undefined ? '' : String(value);
      if (v) mem.set(key, v);
      else mem.delete(key);
      if (memOnly) return;
      try {
        if (v) window.localStorage.setItem(key, v);
        else window.localStorage.removeItem(key);
      } catch (e) {
        memOnly = true;
      }
    },
  };
})();

// Gives a function that runs load once and from then on gives the same promise; after a failure
// the next call runs it again. For a module fetched when first needed, whose fetch a lost
// connection may have failed.
export function loadOnce(load) {
  let loading = null;
  return () => {
    if (!loading) {
      loading = load().catch((e) => {
        loading = null;
        throw e;
      });
    }
    return loading;
  };
}

// Wraps an action so that a failure becomes an error toast (a 401 is left to the signed-out
// hook). act(fn) gives the handler; act(fn)() runs it now. Never passes an error on.
export function act(fn) {
  return async (...args) => {
    try {
      return await fn(...args);
    } catch (err) {
      if (!err || err.status !== 401) toast((err && err.message) || String(err), true);
      return undefined;
    }
  };
}

// ---- toasts ----

const TOAST_MS = 3000;
const TOAST_ACTION_MS = 6000;
const TOAST_ERROR_MS = 7000;
let toastBox = null;

// Toasts on screen without an action, by kind and message, so that the same news is shown once.
const shownToasts = new Map();

// Shows a short message at the lower right; bad makes it an error; action is {label, fn}. The
// same message while it is still shown stays one toast, shown for longer.
export function toast(message, bad, action) {
  if (!toastBox || !toastBox.isConnected) {
    toastBox = h('div', { class: 'toasts', 'aria-live': 'polite' });
    document.body.appendChild(toastBox);
  }
  const same = (bad ? 'bad:' : 'ok:') + message;
  const shown = action ? null : shownToasts.get(same);
  if (shown && shown.el.isConnected) {
    shown.again();
    return shown.el;
  }
  let timer = 0;
  const el = h('div', { class: bad ? 'toast toast-error' : 'toast', role: bad ? 'alert' : 'status' },
    h('span', null, message));
  const remove = () => {
    clearTimeout(timer);
    el.remove();
    if (shownToasts.get(same) && shownToasts.get(same).el === el) shownToasts.delete(same);
  };
  if (action) {
    el.appendChild(h('button', {
      type: 'button', class: 'toast-act',
      onclick: () => {
        remove();
        action.fn();
      },
    }, action.label));
  }
  toastBox.appendChild(el);
  const ms = bad ? TOAST_ERROR_MS : action ? TOAST_ACTION_MS : TOAST_MS;
  timer = setTimeout(remove, ms);
  if (!action) {
    shownToasts.set(same, {
      el,
      again() {
        clearTimeout(timer);
        timer = setTimeout(remove, ms);
      },
    });
  }
  return el;
}

// ---- lists steered from a search field ----

// Lets a search field steer a list of options while it keeps the focus: the arrows move the
// chosen option (wrapping round), Enter picks it (pick gets its index). show(options, at) puts
// a new list of option elements in place with the one at index at chosen.
export function steer(field, pick) {
  let opts = [];
  let sel = 0;
  const choose = (i) => {
    if (!opts.length) {
      field.removeAttribute('aria-activedescendant');
      return;
    }
    sel = (i + opts.length) % opts.length;
    opts.forEach((el, j) => {
      el.classList.toggle('on', j === sel);
      el.setAttribute('aria-selected', j === sel ? 'true' : 'false');
    });
    field.setAttribute('aria-activedescendant', opts[sel].id);
    opts[sel].scrollIntoView({ block: 'nearest' });
  };
  field.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      choose(sel + (e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      pick(sel);
    }
  });
  return {
    show(options, at) {
      opts = options;
      choose(at || 0);
    },
  };
}

// ---- menus ----

let menuCount = 0;

// Makes a menu button: a button that opens a list of actions below it. items are
// {label, icon, fn, danger}. Enter, Space or ArrowDown opens it on the first action, ArrowUp on
// the last; in it the arrows, Home, End and a first letter move, Enter or Space runs an action
// (the menu closes first, the focus back on the button), Escape closes it and gives the focus
// back, Tab or a click elsewhere closes it. Gives the element that holds both.
export function menuButton(label, iconName, items, cls) {
  const id = 'menu-' + ++menuCount;
  const button = h('button', {
    type: 'button', class: cls || 'ghost', id: id + '-button', 'aria-haspopup': 'menu',
    'aria-expanded': 'false', 'aria-controls': id,
  }, iconName ? icon(iconName, 16) : null, h('span', null, label));
  const menu = h('div', { class: 'menu', id, role: 'menu', 'aria-labelledby': id + '-button', hidden: true },
    items.map((it) => h('button', {
      type: 'button', role: 'menuitem', tabindex: '-1', class: it.danger ? 'menu-item danger' : 'menu-item',
      onclick: () => {
        close(true);
        it.fn();
      },
    }, it.icon ? icon(it.icon, 16) : null, h('span', null, it.label))));
  const wrap = h('div', { class: 'menu-wrap' }, button, menu);
  const entries = () => [...menu.querySelectorAll('[role="menuitem"]')];

  const onOutside = (e) => {
    if (!wrap.contains(e.target)) close(false);
  };
  function open(at) {
    if (menu.hidden) {
      menu.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      document.addEventListener('pointerdown', onOutside, true);
    }
    const list = entries();
    if (list.length) list[(at + list.length) % list.length].focus();
  }
  function close(refocus) {
    if (menu.hidden) return;
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    document.removeEventListener('pointerdown', onOutside, true);
    if (refocus) button.focus();
  }

  button.addEventListener('click', () => (menu.hidden ? open(0) : close(true)));
  button.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      open(e.key === 'ArrowDown' ? 0 : -1);
    }
  });
  menu.addEventListener('keydown', (e) => {
    const list = entries();
    const at = list.indexOf(document.activeElement);
    let next = -1;
    if (e.key === 'ArrowDown') next = at + 1;
    else if (e.key === 'ArrowUp') next = at - 1;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    } else if (e.key === 'Tab') {
      close(false);
      return;
    } else if (e.key.length === 1 && /\S/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      // The next action whose label starts with the letter typed.
      const k = e.key.toLowerCase();
      for (let i = 1; i <= list.length && next < 0; i++) {
        const j = (at + i) % list.length;
        if (list[j].textContent.trim().toLowerCase().startsWith(k)) next = j;
      }
      if (next < 0) return;
    } else {
      return;
    }
    e.preventDefault();
    list[(next + list.length) % list.length].focus();
  });
  // Focus that leaves for somewhere else on the page closes the menu.
  wrap.addEventListener('focusout', (e) => {
    if (e.relatedTarget && !wrap.contains(e.relatedTarget)) close(false);
  });
  return wrap;
}

// ---- dialogs ----

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';
const dialogs = [];
let dialogCount = 0;

// Tells whether a dialog is open.
export function modalOpen() {
  return dialogs.length > 0;
}

// Gives the visible, enabled focusable elements inside root, in document order.
export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) =>
    !el.disabled && el.getAttribute('tabindex') !== '-1' && el.getClientRects().length > 0);
}

// Moves the focus for a Tab key event e to the next (Shift: previous) focusable element inside
// box, round from the last to the first, so that the keyboard stays in what covers the page.
export function keepTab(box, e) {
  const list = focusables(box);
  e.preventDefault();
  if (!list.length) return;
  const at = list.indexOf(document.activeElement);
  let next;
  if (e.shiftKey) next = at <= 0 ? list[list.length - 1] : list[at - 1];
  else next = at < 0 || at === list.length - 1 ? list[0] : list[at + 1];
  next.focus();
}

// Opens a dialog over a dimmed shade and returns the function that closes it.
// options: wide, image (as wide as the window allows, for a picture), top, hideTitle, sticky,
// onClose.
export function modal(title, body, options) {
  const opts = options || {};
  const id = 'dialog-title-' + ++dialogCount;
  const before = document.activeElement;
  const box = h('div', {
    class: 'modal' + (opts.wide ? ' wide' : '') + (opts.image ? ' modal-image' : ''), role: 'dialog', 'aria-modal': 'true',
    'aria-labelledby': id, tabindex: '-1',
  }, h('h2', { id, class: opts.hideTitle ? 'sr-only' : 'modal-title' }, title), body);
  const shade = h('div', { class: opts.top ? 'shade shade-top' : 'shade' }, box);
  let closed = false;

  const onKey = (e) => {
    if (dialogs[dialogs.length - 1] !== box) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'Tab') {
      keepTab(box, e);
    }
  };
  const close = () => {
    if (closed) return;
    closed = true;
    document.removeEventListener('keydown', onKey, true);
    const i = dialogs.indexOf(box);
    if (i >= 0) dialogs.splice(i, 1);
    shade.remove();
    if (before && before.isConnected && typeof before.focus === 'function') before.focus();
    if (opts.onClose) opts.onClose();
  };
  shade.addEventListener('mousedown', (e) => {
    if (e.target === shade && !opts.sticky) close();
  });
  document.addEventListener('keydown', onKey, true);
  dialogs.push(box);
  document.body.appendChild(shade);
  const first = box.querySelector('input, select, textarea') || focusables(box)[0] || box;
  first.focus();
  return close;
}

// Asks a question; resolves to true only when confirmed. danger (default true) styles the
// confirm button as dangerous, false as the primary button. moot, when given, is called with a
// function that closes the dialog as confirmed: for a question whose reason may go away while
// it is open.
export function confirmDialog(title, body, confirm, cancel, danger, moot) {
  return new Promise((resolve) => {
    let answer = false;
    const yes = btn(confirm || 'Confirm', null, () => {
      answer = true;
      close();
    }, danger === false ? 'btn' : 'ghost danger');
    const no = btn(cancel || 'Cancel', null, () => close());
    const close = modal(title, h('div', { class: 'stack' }, h('p', { class: 'dim' }, body),
      h('div', { class: 'actions form-actions' }, no, yes)), { onClose: () => resolve(answer) });
    if (moot) {
      moot(() => {
        answer = true;
        close();
      });
    }
  });
}
