// Tarn page moves: the dialog that puts a page inside another one or at the top level, showing
// the page tree and filtering it as one types, and the move itself with its undo. Loaded when a
// move is first asked for, from the page's actions or by a drop in the sidebar's tree.

import { api } from '../core/api.js';
import { act, fill, h, icon, modal, steer, toast } from '../core/toolkit.js';
import { refreshPages } from '../state/pages.js';
import { noteUrl, pageGroups, S, subtreeOf } from '../state/state.js';

// Pages the dialog lists at most (with a search: the matching ones, their ancestors shown for
// context besides), and the deepest level it follows, so a broken parent chain cannot hang it.
const MOVE_ROWS = 40;
const MOVE_DEPTH = 30;
// Deepest indent drawn; deeper levels line up with it.
const INDENT_MAX = 6;

// Gives the name a page shows.
const nameOf = (p) => p.name || 'Untitled';

// Gives where a page stands in the tree: its parent, or null at the top level (also when its
// parent is not in the page list, which is where the sidebar shows it).
function placeOf(page) {
  const up = page.parent ? S.byId.get(page.parent) : null;
  return up && !up.daily ? up : null;
}

// Gives the news of a move, as "Moved “Plan” into “Work”" or "Moved “Plan” to the top level".
function movedText(page, target, back) {
  return 'Moved “' + nameOf(page) + '” ' + (back ? 'back ' : '') +
    (target ? 'into “' + nameOf(target) + '”' : 'to the top level');
}

// Sends one move and refreshes the page list; a refusal is said as an error toast that tells
// why, and the tree stays as the server has it. undoTo is the place to offer going back to
// (undefined: this is the way back, which offers nothing). Gives whether the page moved.
async function send(page, target, undoTo) {
  try {
    await api('PUT', noteUrl(page.id), { parent: target ? target.id : '' });
  } catch (e) {
    if (e.status !== 401) toast('“' + nameOf(page) + '” stays where it was. ' + e.message, true);
    await refreshPages().catch(() => {});
    return false;
  }
  await refreshPages().catch(() => {});
  const back = undoTo === undefined;
  toast(movedText(page, target, back), false, back ? undefined : {
    label: 'Undo',
    fn: act(() => send(page, undoTo)),
  });
  return true;
}

// Moves a page inside target (a page of the list, or null for the top level), with a toast that
// can undo it. A move into the page itself or below it is refused here with the reason, a move
// to where the page already is does nothing. Gives whether the page moved.
export async function moveInto(page, target) {
  const from = placeOf(page);
  if ((from ? from.id : '') === (target ? target.id : '')) return false;
  if (target && subtreeOf(page.id).has(target.id)) {
    toast(target.id === page.id
      ? '“' + nameOf(page) + '” cannot go inside itself.'
      : 'Cannot move “' + nameOf(page) + '” into “' + nameOf(target) + '”: “' + nameOf(target) + '” is inside it.', true);
    return false;
  }
  // Undo goes back to the place the tree showed before the move.
  return send(page, target, from);
}

// Gives the rows of the dialog: {page (null for the top level), depth, now, context}. Without a
// query, "Top level" and the tree from the top, page and descendants of the moved page left
// out; with one, the pages whose name holds it, each under its ancestors for context.
function moveRows(page, query) {
  const q = query.trim().toLowerCase();
  const out = subtreeOf(page.id);
  const groups = pageGroups();
  const here = placeOf(page);
  const rows = [];
  if (!q) rows.push({ page: null, depth: 0, now: !here, context: false });
  // With a query, the matches in tree order, and the pages that lead to them.
  let keep = null;
  if (q) {
    keep = new Set();
    let found = 0;
    const look = (parent, depth, path) => {
      for (const p of groups.get(parent) || []) {
        if (found >= MOVE_ROWS) return;
        if (out.has(p.id)) continue;
        if (nameOf(p).toLowerCase().includes(q)) {
          found++;
          keep.add(p.id);
          for (const a of path) keep.add(a);
        }
        if (depth < MOVE_DEPTH) look(p.id, depth + 1, [...path, p.id]);
      }
    };
    look('', 0, []);
  }
  let listed = 0;
  const walk = (parent, depth) => {
    for (const p of groups.get(parent) || []) {
      if (out.has(p.id) || (keep && !keep.has(p.id))) continue;
      if (!keep && listed >= MOVE_ROWS) return;
      listed++;
      const match = !keep || nameOf(p).toLowerCase().includes(q);
      rows.push({ page: p, depth, now: !!here && here.id === p.id, context: !match });
      if (depth < MOVE_DEPTH) walk(p.id, depth + 1);
    }
  };
  walk('', 0);
  return rows;
}

// Counts the pages the dialog could list: every page but journal days and the moved page's own.
function targetsOf(page) {
  const out = subtreeOf(page.id);
  return S.pages.filter((p) => !p.daily && !out.has(p.id)).length;
}

// Gives a name with the first place it holds the query marked.
function marked(name, q) {
  const at = q ? name.toLowerCase().indexOf(q) : -1;
  // Lower-casing can change a text's length (İ); such a name is shown without the mark.
  if (at < 0 || name.toLowerCase().length !== name.length) return name;
  return [name.slice(0, at), h('mark', null, name.slice(at, at + q.length)), name.slice(at + q.length)];
}

// Opens the dialog that moves a page inside another one or to the top level (once: a second
// Move pressed while its module was loading opens nothing more).
let dialogOpen = false;
export function movePage(page) {
  if (dialogOpen) return;
  dialogOpen = true;
  const field = h('input', {
    type: 'search', class: 'finder-input', placeholder: 'Search pages', 'aria-label': 'Search pages',
    autocomplete: 'off', role: 'combobox', 'aria-expanded': 'true', 'aria-controls': 'move-tree',
    'aria-autocomplete': 'list',
  });
  const tree = h('div', { class: 'move-tree', id: 'move-tree', role: 'tree', 'aria-label': 'Where to move it' });
  const note = h('p', { class: 'sub pad' });
  const list = h('div', { class: 'finder-list' }, tree, note);
  let rows = [];
  let close = null;

  const choose = (i) => {
    const r = rows[i];
    if (!r) return;
    close();
    if (!r.now) act(() => moveInto(page, r.page))();
  };

  const steering = steer(field, choose);

  function draw() {
    const q = field.value.trim().toLowerCase();
    rows = moveRows(page, q);
    rows.forEach((r, i) => {
      const name = r.page ? nameOf(r.page) : 'Top level';
      r.el = h('div', {
        class: 'finder-row move-row' + (r.context ? ' context' : ''),
        role: 'treeitem', id: 'move-row-' + i, 'aria-level': String(r.depth + 1), 'aria-selected': 'false',
        // The field keeps the focus, so typing goes on after a click that missed.
        onmousedown: (e) => e.preventDefault(),
        onclick: () => choose(i),
      }, icon(r.page ? 'notes' : 'home', 16), h('span', { class: 'finder-name' }, r.page ? marked(name, q) : name),
      r.now ? h('span', { class: 'sub' }, 'now') : null);
      r.el.style.paddingLeft = 'calc(var(--s3) + ' + Math.min(r.depth, INDENT_MAX) + ' * var(--s5))';
    });
    fill(tree, rows.map((r) => r.el));
    const shown = rows.filter((r) => r.page && !r.context).length;
    const more = q ? 0 : targetsOf(page) - shown;
    fill(note, !rows.length ? 'No page matches.'
      : more > 0 ? (more === 1 ? 'One more page: type' : more + ' more pages: type') + ' to find them.' : null);
    note.hidden = !note.firstChild;
    // The current place first; with a search, the first page that matches it.
    const at = q ? rows.findIndex((r) => !r.context) : rows.findIndex((r) => r.now);
    steering.show(rows.map((r) => r.el), at < 0 ? 0 : at);
  }

  field.addEventListener('input', draw);
  // The dialog belongs to the page on screen; another address closes it.
  const onHash = () => close();
  close = modal('Move "' + nameOf(page) + '"', h('div', { class: 'finder' }, field, list), {
    wide: true,
    onClose() {
      dialogOpen = false;
      window.removeEventListener('hashchange', onHash);
    },
  });
  window.addEventListener('hashchange', onHash);
  draw();
}

// ---- drops in the sidebar's tree ----

// Gives where a drag event points: the zone for the top level, a page's row, or nothing.
function dropTarget(e) {
  const el = e.target instanceof Element ? e.target : null;
  const zone = el && el.closest('.dropzone');
  if (zone) return { el: zone, page: null };
  const row = el && el.closest('.treerow[data-id]');
  const page = row && S.byId.get(row.dataset.id);
  return page ? { el: row, page } : null;
}

// Takes drops of the page dragged in the tree (drag.id) onto another page, which becomes its
// parent, or onto the zone for the top level; the keyboard's way to the same is the page's Move.
// A page below the dragged one is marked refused and a drop there says why; a drop onto the page
// itself does nothing. end ends the drag; keepOpen(id) keeps a row expanded. Set up once.
let taking = false;
export function takeDrops(nav, drag, end, keepOpen) {
  if (!drag.id) return;
  // The zone shows now that the browser has its picture of the dragged row.
  nav.classList.add('dragging');
  if (taking) return;
  taking = true;
  let over = null;
  const mark = (el, refused) => {
    if (over && over !== el) over.classList.remove('drop-into', 'drop-refused');
    over = el;
    if (el) {
      el.classList.toggle('drop-into', !refused);
      el.classList.toggle('drop-refused', refused);
    }
  };
  // Entering a target and moving over it both tell the browser that a drop may come there.
  const onOver = (e) => {
    if (!drag.id) return;
    const t = dropTarget(e);
    if (!t || (t.page && t.page.id === drag.id)) {
      mark(null, false);
      return;
    }
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    mark(t.el, !!t.page && subtreeOf(drag.id).has(t.page.id));
  };
  nav.addEventListener('dragenter', onOver);
  nav.addEventListener('dragover', onOver);
  nav.addEventListener('dragleave', (e) => {
    if (over && !nav.contains(e.relatedTarget)) mark(null, false);
  });
  nav.addEventListener('drop', (e) => {
    if (!drag.id) return;
    e.preventDefault();
    const page = S.byId.get(drag.id);
    const t = dropTarget(e);
    over = null;
    end();
    if (!page || !t) return;
    // The page is shown where it went: the row it went into opens.
    if (t.page && !subtreeOf(page.id).has(t.page.id)) keepOpen(t.page.id);
    act(() => moveInto(page, t.page))();
  });
}
