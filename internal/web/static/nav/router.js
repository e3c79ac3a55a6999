// Tarn's router: the route read from the address fragment, the view made for it from the route
// table the entry fills, and navigation, which saves the editors and asks before dropping
// unsaved text before it replaces the view.

import { act, fill, h, isoDay } from '../core/toolkit.js';
import { S } from '../state/state.js';
import { disposeView, flushAll, mayLeave } from './leave.js';

// The route table: a route's name to the function that makes its view from the route's
// argument; otherwise for every other name.
const routes = new Map();
let otherwise = () => ({ el: h('div'), title: '' });

// Fills the route table: table maps names to view makers, fallback makes the view of any other.
export function setRoutes(table, fallback) {
  for (const [name, make] of Object.entries(table)) routes.set(name, make);
  otherwise = fallback;
}

// The frame views are shown in: main (the element that holds the view), marked() (called when
// the route the address shows may have changed) and gone() (called when a whole-page screen
// takes the frame away). The shell puts its own in place when it is built.
const frame = { main: null, marked: () => {}, gone: () => {} };

// Puts a frame in place (see frame).
export function setFrame(f) {
  frame.main = f.main;
  frame.marked = f.marked || (() => {});
  frame.gone = f.gone || (() => {});
}

// Takes the frame away (a screen that replaces the whole page is coming).
export function dropFrame() {
  const gone = frame.gone;
  setFrame({ main: null });
  gone();
}

// Reads the route from the address fragment: its name and its percent-decoded argument. A
// page's address may name a place in it after the ID ("#/p/<id>/h-plans"), which the Markdown
// renderer scrolls to; the route is the page's.
export function route() {
  const parts = location.hash.slice(2).split('/');
  const name = parts[0] || 'home';
  let arg = name === 'p' ? parts[1] || '' : parts.slice(1).join('/');
  try {
    arg = decodeURIComponent(arg);
  } catch (e) {
    // An argument that does not decode is used as typed.
  }
  return { name, arg };
}

// Gives the navigation key of a route, which marks the matching sidebar item current.
export function routeKey(r) {
  if (r.name === 'tag') return 'tag/' + r.arg;
  if (r.name === 'p') return 'p/' + r.arg;
  if (r.name === 'day') return r.arg === isoDay(new Date()) ? 'today' : 'journal';
  return r.name;
}

// Builds the view for a route.
function viewFor(r) {
  const make = routes.get(r.name) || otherwise;
  return make(r.arg);
}

// Sets the document title from a view's title.
export function setTitle(title) {
  document.title = title ? title + ' · Tarn' : 'Tarn';
}

// The address of the view on screen while navigations away from it are under way; the
// address goes back to it when the person chooses to stay.
let leavingFrom = null;

// Shows the route of the address: saves the editors, asks before dropping unsaved text,
// then replaces the view. A navigation that finds a newer one started meanwhile gives up.
export async function show() {
  const seq = ++S.seq;
  const r = route();
  if (r.name === 'today') {
    location.replace('#/day/' + isoDay(new Date()));
    return;
  }
  const target = location.hash;
  await flushAll();
  if (seq !== S.seq) return;
  if (location.hash !== target) {
    // The view gave itself a new address while saving (a new page got its ID): that is the
    // place to come back to, and the address the person asked for is put back.
    leavingFrom = location.hash;
    history.replaceState(history.state, '', target);
  }
  if ((S.editors.size || S.uploads.size) && !(await mayLeave())) {
    if (seq === S.seq) {
      const back = location.hash !== target ? location.hash : leavingFrom || '#/';
      history.replaceState(history.state, '', back);
      leavingFrom = null;
      frame.marked();
    }
    return;
  }
  if (seq !== S.seq || !S.ready) return;
  // A save that landed while the question was open may have given the view a new address.
  if (location.hash !== target) history.replaceState(history.state, '', target);
  disposeView();
  let view;
  try {
    view = viewFor(r);
  } catch (err) {
    view = { el: h('div', { class: 'card' }, h('p', { role: 'alert' }, err.message || String(err))), title: '' };
  }
  S.view = view;
  leavingFrom = null;
  // Marks this entry as one Tarn has shown, for Back, Forward and reloads.
  if (!(history.state && history.state.tarn)) {
    history.replaceState(Object.assign({}, history.state, { tarn: true }), '');
  }
  fill(frame.main, view.el);
  setTitle(view.title);
  window.scrollTo(0, 0);
  if (view.start) act(() => view.start())();
}

// ---- where a navigation came from ----

// The address of the last navigation that Tarn itself started (a link or a control in its own
// pages), so that a route that makes a page can tell it from an address opened from elsewhere.
let ownTarget = null;

// Notes that Tarn itself is about to go to href.
export function ownNavigation(href) {
  try {
    ownTarget = new URL(href, location.href).hash;
  } catch (e) {
    ownTarget = null;
  }
}

// Tells whether the entry being shown came from Tarn itself: a navigation it started, or an
// entry of this tab that it showed before (Back and Forward, a reload).
export function cameFromTarn() {
  const own = ownTarget !== null && ownTarget === location.hash;
  ownTarget = null;
  return own || !!(history.state && history.state.tarn);
}

document.addEventListener('click', (e) => {
  const a = e.target instanceof Element ? e.target.closest('a[href^="#"]') : null;
  if (a) ownNavigation(a.getAttribute('href'));
}, true);

window.addEventListener('hashchange', (e) => {
  if (!S.ready) return;
  S.fromTarn = cameFromTarn();
  if (leavingFrom === null) {
    try {
      leavingFrom = new URL(e.oldURL).hash || '#/';
    } catch (err) {
      leavingFrom = '#/';
    }
  }
  frame.marked();
  show();
});
