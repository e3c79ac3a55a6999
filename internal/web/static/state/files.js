// What the client knows of the notebook's attachments: their list, fetched once a link to an
// unknown file is drawn, and the files uploaded since.

import { api } from '../core/api.js';
import { S } from './state.js';

// Where pictures and file links fetch the attachments from: the notebook's API, or a shared
// link's own address for its visitor.
let filesAt = '/api/files/';

// Makes pictures and file links drawn from now on fetch the attachments from base + ID.
export function serveFilesFrom(base) {
  filesAt = base;
}

// Gives the address to fetch an attachment's address as written in a page (/api/files/<id>).
export function fileAddress(url) {
  return url.startsWith('/api/files/') ? filesAt + url.slice('/api/files/'.length) : url;
}

// Callbacks of chips waiting for a file the client does not know yet, by ID; IDs the last list
// did not hold, so that a link to a removed file does not ask again at every drawing.
const fileWaiters = new Map();
const filesMissing = new Set();
let filesLoading = false;

// Gives what is known of an attachment ({id, name, type, size, ...}) to then, at once when the
// client knows it, else once the notebook's list of files has been fetched (never when the
// list does not hold it).
export function fileInfo(id, then) {
  const known = S.files.get(id);
  if (known) {
    then(known);
    return;
  }
  if (!S.ready || filesMissing.has(id)) return;
  const list = fileWaiters.get(id) || [];
  list.push(then);
  fileWaiters.set(id, list);
  if (!filesLoading) loadFiles().catch(() => {});
}

// Fetches the notebook's list of files into S.files and answers the chips waiting for one;
// gives the list.
export async function loadFiles() {
  // A shared link's visitor knows the attachments it may show from the start, and has no list
  // to ask for.
  if (filesAt !== '/api/files/') return [...S.files.values()];
  filesLoading = true;
  let files = [];
  try {
    const r = await api('GET', '/api/files');
    files = Array.isArray(r.files) ? r.files : [];
  } catch (e) {
    // The chips stay without a size rather than asking again at every drawing.
    for (const id of fileWaiters.keys()) filesMissing.add(id);
    fileWaiters.clear();
    throw e;
  } finally {
    filesLoading = false;
  }
  S.files = new Map();
  for (const f of files) knowFile(f);
  const waiting = [...fileWaiters];
  fileWaiters.clear();
  for (const [id, list] of waiting) {
    const f = S.files.get(id);
    if (!f) filesMissing.add(id);
    else for (const then of list) then(f);
  }
  return files;
}

// Adds an attachment to what the client knows (after an upload, or from the list).
export function knowFile(f) {
  if (!f || typeof f.id !== 'string') return;
  S.files.set(f.id, f);
  filesMissing.delete(f.id);
}
