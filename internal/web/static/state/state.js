// Tarn client state: the one object S for the life of the page, and the look-ups over it (pages
// by title and place, addresses of pages in the client and in the API, names of what this
// browser keeps for the person signed in).

// The client state, one object for the life of the page.
export const S = {
  ready: false,
  me: null,
  seq: 0,
  view: null,
  pages: [],
  byId: new Map(),
  byTitle: new Map(),
  counts: { all: 0, pinned: 0, daily: 0, trash: 0 },
  tags: [],
  editors: new Set(),
  files: new Map(), // what is known of the notebook's attachments, by ID
  uploads: new Set(), // the uploads under way, each with its abort()
  fromTarn: false, // whether the address on screen was reached from within Tarn
};

// ---- look-ups over S ----

// Gives the page with the given title (case and surrounding white space ignored), or null.
export function pageByTitle(title) {
  return S.byTitle.get(String(title).trim().toLowerCase()) || null;
}

// Gives the address of a page: its journal day, or its ID.
export function hrefOf(p) {
  return p.daily ? '#/day/' + p.daily : '#/p/' + encodeURIComponent(p.id);
}

// Gives the pages directly inside the given one, journal pages left out, in list order.
export function childrenOf(id) {
  return S.pages.filter((p) => p.parent === id && !p.daily);
}

// Gives the page tree as the sidebar shows it: a map from a parent's ID ('' for the top level)
// to its children in list order. Journal pages are left out, and a page whose parent is not in
// the list (or is a journal page) stands at the top level.
export function pageGroups() {
  const groups = new Map();
  for (const p of S.pages) {
    if (p.daily) continue;
    const up = S.byId.get(p.parent);
    const parent = up && !up.daily ? p.parent : '';
    if (!groups.has(parent)) groups.set(parent, []);
    groups.get(parent).push(p);
  }
  return groups;
}

// Gives the IDs of a page and of every page below it: the places it cannot move into.
export function subtreeOf(id) {
  const out = new Set([id]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of S.pages) {
      if (!out.has(p.id) && p.parent && out.has(p.parent)) {
        out.add(p.id);
        grew = true;
      }
    }
  }
  return out;
}

// Gives the local-storage name of a value kept for the person signed in, so that the next
// person on the same browser never sees it.
export function personal(name) {
  const me = S.me || {};
  return name + ':' + (me.email || me.name || '');
}

// Gives the limits the server sets on a page (it tells them with who is signed in): bytes of
// text and characters of a title, each 0 while unknown.
export function pageLimits() {
  const l = (S.me && S.me.limits) || {};
  return { bytes: Number(l.page_bytes) || 0, title: Number(l.title_chars) || 0 };
}

// ---- API addresses ----

// Where pages are read from: the notebook's API, or a shared link's own address for its
// visitor, whose embeds of shared pages read them through the link.
let notesAt = '/api/notes/';

// Makes page addresses from now on base + ID (a shared link's visitor reads nothing else).
export function readPagesFrom(base) {
  notesAt = base;
}

// Percent-encodes a page ID for an API path.
export function noteUrl(id) {
  return notesAt + encodeURIComponent(id);
}

// Gives the ID the server stores a journal day's page under (date as YYYY-MM-DD).
export function dayId(date) {
  return 'daily-' + date;
}

// Builds a query string from pairs in the given order, every value percent-encoded.
export function query(pairs) {
  return pairs.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
}
