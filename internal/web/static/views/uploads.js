// The settings' list of the notebook's files: those pages use, those "Not used in any page" with
// Delete, and the files' trash with Restore, Delete for good and Empty. Nothing is deleted but by
// the person.

import { api } from '../core/api.js';
import { act, btn, confirmDialog, emptyState, fmtTime, h, sizeText, toast } from '../core/toolkit.js';
import { hrefOf } from '../state/state.js';

function fileUrl(f) {
  return '/api/files/' + encodeURIComponent(f.id);
}

// The pages of a list of references as links, a damaged page named as such (it opens nowhere).
function pageLinks(refs) {
  return refs.map((p, i) => [i ? ', ' : null, p.damaged
    ? h('span', null, (p.title || 'Untitled') + ' (damaged)')
    : h('a', { href: hrefOf(p) }, p.title || p.daily || 'Untitled')]);
}

// One file's row: its name (opening it), size, type and upload time, what uses it, and actions.
function fileRow(f, uses, actions) {
  return h('li', { class: 'file-row', 'data-file': f.id },
    h('div', { class: 'file-main' },
      h('a', { class: 'file-title', href: fileUrl(f), target: '_blank', rel: 'noopener noreferrer' },
        f.name || 'Untitled file'),
      h('span', { class: 'sub' }, [sizeText(f.size), f.type || null, f.created ? fmtTime(f.created) : null]
        .filter(Boolean).join(' \u00b7 '))),
    uses ? h('div', { class: 'file-pages sub' }, uses) : null,
    actions && actions.length ? h('div', { class: 'file-actions actions' }, actions) : null);
}

// What uses a file: the pages whose text shows it, else the pages whose earlier versions do.
function usesOf(f) {
  const pages = Array.isArray(f.pages) ? f.pages : [];
  const versions = Array.isArray(f.versions) ? f.versions : [];
  if (pages.length) return ['In ', pageLinks(pages)];
  if (versions.length) return ['In earlier versions of ', pageLinks(versions)];
  return null;
}

// Makes the Files card's list from the files of GET /api/files; changed(id) is called after the
// file of that ID moved or went (with no ID after the trash was emptied), to list them again.
export function fileList(files, changed) {
  if (!files.length) {
    return emptyState('notes', 'No files yet', 'Paste or drop a picture or a file into a page, or type /file, and it is kept here.');
  }
  const newest = [...files].sort((a, b) => String(b.created || '').localeCompare(String(a.created || '')));
  const trash = newest.filter((f) => f.trashed);
  const kept = newest.filter((f) => !f.trashed);
  const used = kept.filter((f) => usesOf(f));
  const unused = kept.filter((f) => !usesOf(f));
  // Each button names its file for a screen reader: a list of "Delete" alone says not which.
  const withLabel = (b, label, f) => {
    b.setAttribute('aria-label', label + ' ' + (f.name || 'Untitled file'));
    return b;
  };

  const move = (f, how, said) => act(async () => {
    if (how === 'purge') {
      const ok = await confirmDialog('Delete ' + (f.name || 'this file') + ' for good?',
        'It cannot be brought back.', 'Delete for good');
      if (!ok) return;
      await api('DELETE', fileUrl(f) + '?purge=1');
    } else if (how === 'restore') {
      await api('POST', fileUrl(f) + '/restore');
    } else {
      await api('DELETE', fileUrl(f));
    }
    toast(said);
    await changed(f.id);
  });
  const empty = act(async () => {
    const n = trash.length;
    const ok = await confirmDialog('Empty the files\u2019 trash?',
      (n === 1 ? '1 file' : n + ' files') + ' will be deleted for good.', 'Empty');
    if (!ok) return;
    await api('DELETE', '/api/files/trash');
    toast('The files\u2019 trash is empty');
    await changed(null);
  });

  return h('div', { class: 'file-lists' },
    used.length ? h('ul', { class: 'file-list' }, used.map((f) => fileRow(f, usesOf(f)))) : null,
    unused.length ? h('section', { class: 'file-group', 'aria-label': 'Not used in any page' },
      h('h3', null, 'Not used in any page'),
      h('ul', { class: 'file-list' }, unused.map((f) => fileRow(f, null, [
        withLabel(btn('Delete', 'trash', move(f, 'trash', 'Moved to the files\u2019 trash')), 'Delete', f),
      ])))) : null,
    trash.length ? h('section', { class: 'file-group', 'aria-label': 'Files\u2019 trash' },
      h('h3', null, 'Files\u2019 trash'),
      h('ul', { class: 'file-list' }, trash.map((f) => fileRow(f, usesOf(f), [
        withLabel(btn('Restore', null, move(f, 'restore', 'Restored')), 'Restore', f),
        withLabel(btn('Delete for good', null, move(f, 'purge', 'Deleted for good'), 'ghost danger'),
          'Delete for good', f),
      ]))),
      h('div', { class: 'actions' }, btn('Empty', 'trash', empty, 'ghost danger'))) : null);
}

// Once the list is drawn again after an action pressed in it: the focus follows the file to its
// new place (Delete to its Restore, Restore to its Delete), or, when it has no buttons there or
// is gone, goes to the list's first button, else to the list, so that a keyboard is not sent
// back to the top of the page.
export function keepFocus(list, id) {
  const row = id ? [...list.querySelectorAll('.file-row')].find((r) => r.dataset.file === id) : null;
  const to = (row && row.querySelector('.file-actions button')) || list.querySelector('.file-actions button');
  if (to) {
    to.focus();
    return;
  }
  list.tabIndex = -1;
  list.focus();
}
