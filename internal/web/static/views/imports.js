// Tarn import in the settings: a ZIP archive (an Obsidian vault, a folder of Markdown files, a
// Tarn download) or some Markdown files. A dry run reports first what would be made, taken
// titles and what is left out; Import then makes the pages, with a progress bar, and ends with
// the same report and links to the new pages.

import { api, upload as send } from '../core/api.js';
import { act, btn, cap, card, fill, h, icon } from '../core/toolkit.js';
import { refreshPages } from '../state/pages.js';

// How often a running job is asked how far it is.
const POLL_MS = 250;
// New pages linked by name in the final report; the rest are counted.
const SHOWN = 50;

let crcTable = null;

// Gives the CRC-32 of bytes (the ZIP format's checksum).
function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Packs files into one ZIP archive, stored as they are, so that several Markdown files are one
// import whose links find each other.
export async function zipFiles(files) {
  const enc = new TextEncoder();
  const parts = [];
  const central = [];
  let offset = 0;
  for (const f of files) {
    const data = new Uint8Array(await f.arrayBuffer());
    const name = enc.encode(f.name);
    const d = new Date(f.lastModified || Date.now());
    const time = (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1);
    const date = (Math.max(0, d.getFullYear() - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate();
    const crc = crc32(data);
    // The fields shared by the local header (from offset 4) and the central one (from 6):
    // version, UTF-8 names, stored, time, date, CRC, sizes, name length.
    const common = (v, at) => {
      v.setUint16(at, 20, true);
      v.setUint16(at + 2, 0x0800, true);
      v.setUint16(at + 4, 0, true);
      v.setUint16(at + 6, time, true);
      v.setUint16(at + 8, date, true);
      v.setUint32(at + 10, crc, true);
      v.setUint32(at + 14, data.length, true);
      v.setUint32(at + 18, data.length, true);
      v.setUint16(at + 22, name.length, true);
    };
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    common(local, 4);
    parts.push(local, name, data);
    const dir = new DataView(new ArrayBuffer(46));
    dir.setUint32(0, 0x02014b50, true);
    dir.setUint16(4, 20, true);
    common(dir, 6);
    dir.setUint32(42, offset, true);
    central.push(dir, name);
    offset += 30 + name.length + data.length;
  }
  const size = central.reduce((n, p) => n + p.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, files.length, true);
  end.setUint16(10, files.length, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end], { type: 'application/zip' });
}

// Counts with their noun, as in "1 page" and "12 pages".
function count(n, one, many) {
  return Number(n).toLocaleString('en') + ' ' + (n === 1 ? one : many);
}

// The report's counts in one line.
function summary(r) {
  return [count(r.pages, 'page', 'pages'), count(r.days, 'journal day', 'journal days'),
    count(r.files, 'attachment', 'attachments')].join(', ');
}

// A titled list of the report's entries, or nothing when there are none.
function entryList(title, entries, line) {
  if (!entries || !entries.length) return null;
  return h('div', { class: 'import-part' }, h('h3', null, title),
    h('ul', { class: 'import-list' }, entries.map((e) => h('li', null, line(e)))));
}

// Taken titles and what they became, and the journal days added to.
function collisionLine(c) {
  if (c.appended) {
    return [h('span', { class: 'import-name' }, c.name), ' is added to the journal day ', h('strong', null, c.became),
      ', under a line "Imported on …"'];
  }
  return [h('span', { class: 'import-name' }, c.name), ' becomes ', h('strong', null, c.became)];
}

function skippedLine(s) {
  return [h('span', { class: 'import-name' }, s.name), h('span', { class: 'sub' }, ' — ' + s.reason)];
}

// The pages the import made, as links, the first SHOWN of them.
function createdList(created) {
  if (!created || !created.length) return null;
  const shown = created.slice(0, SHOWN);
  const more = created.length - shown.length;
  return h('div', { class: 'import-part' }, h('h3', null, 'New pages'),
    h('ul', { class: 'import-list import-made' }, shown.map((m) => h('li', null,
      h('a', { href: '#/p/' + encodeURIComponent(m.id) }, m.title || 'Untitled'),
      m.appended ? h('span', { class: 'sub' }, ' (added to)') : null))),
    more > 0 ? h('p', { class: 'sub' }, 'and ' + count(more, 'more page', 'more pages')) : null);
}

// The import card. gone() tells whether the view has ended, so that late replies change nothing.
export function importCard(gone) {
  const input = h('input', { id: 'import-file', type: 'file', accept: '.zip,.md,.markdown', multiple: true, hidden: true });
  const choose = btn('Choose a ZIP or Markdown files', 'upload', () => input.click(), 'ghost import-choose');
  const body = h('div', { class: 'import-body', 'aria-live': 'polite' });
  let upload = null; // { blob, name } of the files chosen
  // Shows parts in the card's body. A button pressed in it goes with what it showed, so the
  // focus that was in it moves to what replaces it (to Choose when nothing does).
  const show = (...parts) => {
    const had = body.contains(document.activeElement);
    fill(body, ...parts);
    if (!had && document.activeElement !== document.body) return;
    const to = body.firstElementChild;
    if (to) to.tabIndex = -1;
    (to || choose).focus();
  };
  let run = 0; // the run whose replies count

  // Waits for a job to end, showing its progress; gives its last status.
  async function finish(job, mine, progress) {
    for (;;) {
      const s = await api('GET', '/api/import/' + encodeURIComponent(job));
      if (gone() || mine !== run) return null;
      if (s.state !== 'running') return s;
      if (progress) progress(s);
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      if (gone() || mine !== run) return null;
    }
  }

  // Sends the chosen files for a dry run or the import; sent(n, total) tells how far it is.
  function start(blob, dry, sent) {
    const q = '?name=' + encodeURIComponent(upload.name) + (dry ? '&dry_run=1' : '');
    return send('/api/import' + q, blob, { progress: sent }).done;
  }

  function failedView(title, s) {
    return [h('div', { class: 'notice notice-danger', role: 'alert' }, icon('alert'),
      h('div', { class: 'notice-body' }, h('strong', null, title), h('span', null, cap(s.error || '')))),
    s.report ? createdList(s.report.created) : null,
    h('div', { class: 'actions' }, btn('Choose other files', 'restore', () => input.click()))];
  }

  const check = act(async () => {
    const files = [...input.files];
    input.value = '';
    if (!files.length) return;
    const mine = ++run;
    const one = files.length === 1;
    upload = one ? { blob: files[0], name: files[0].name } : { blob: await zipFiles(files), name: 'files.zip' };
    const what = one ? files[0].name : count(files.length, 'file', 'files');
    const status = h('p', { class: 'sub', role: 'status' }, 'Sending ' + what + '…');
    show(status);
    let s = null;
    try {
      const { job } = await start(upload.blob, true, (n, total) => {
        status.textContent = total > 0 && n < total ? 'Sending ' + what + ': ' + Math.floor((100 * n) / total) + '%'
          : 'Reading ' + what + '…';
      });
      s = await finish(job, mine);
    } catch (e) {
      if (mine === run && !gone()) show();
      throw e;
    }
    if (!s) return;
    if (s.state === 'failed') {
      show(failedView('This cannot be imported', s));
      return;
    }
    const r = s.report;
    const nothing = !r.pages && !r.days && !r.files;
    show(
      h('p', { class: 'import-summary' }, h('span', null, h('strong', null, what), nothing ? ' holds nothing to import.'
        : [' would make ', summary(r), '.'])),
      h('p', { class: 'dim' }, 'Nothing you already have is changed.'),
      entryList('Titles already taken', r.collisions, collisionLine),
      entryList('Left out', r.skipped, skippedLine),
      h('div', { class: 'actions' },
        nothing ? null : btn('Import', 'check', () => importNow(), 'btn import-go'),
        btn('Choose other files', 'restore', () => input.click())));
  });

  const importNow = act(async () => {
    const mine = ++run;
    const bar = h('progress', { class: 'import-bar', max: 1, value: 0, 'aria-label': 'Import progress' });
    const text = h('span', { class: 'sub' }, 'Starting');
    show(h('div', { class: 'import-progress', role: 'status' }, bar, text));
    let job;
    try {
      ({ job } = await start(upload.blob, false, (n, total) => {
        if (total > 0 && n < total) text.textContent = 'Sending the files: ' + Math.floor((100 * n) / total) + '%';
      }));
    } catch (e) {
      if (e.status === 401) throw e;
      if (mine === run && !gone()) show(failedView('The import did not start', { error: e.message }));
      return;
    }
    const s = await finish(job, mine, (p) => {
      if (p.total > 0) {
        bar.max = p.total;
        bar.value = p.done;
        text.textContent = p.done.toLocaleString('en') + ' of ' + count(p.total, 'page', 'pages');
      } else {
        text.textContent = 'Reading the files';
      }
    });
    if (!s) return;
    // The sidebar shows the new pages, also those of an import that stopped half-way.
    refreshPages().catch(() => {});
    if (s.state === 'failed') {
      show(failedView('The import stopped', s));
      return;
    }
    const r = s.report;
    show(
      h('p', { class: 'import-summary', role: 'status' }, icon('check'), h('span', null, 'Imported ' + summary(r) + '.')),
      entryList('Titles already taken', r.collisions, collisionLine),
      entryList('Left out', r.skipped, skippedLine),
      entryList('Files no page links to (kept)', (r.unlinked || []).map((name) => ({ name })),
        (e) => [h('span', { class: 'import-name' }, e.name)]),
      createdList(r.created),
      h('div', { class: 'actions' }, btn('Import more', 'add', () => input.click())));
  });

  input.addEventListener('change', check);
  const el = card('Import', [
    h('p', { class: 'dim' }, 'Bring in notes from elsewhere: a ZIP of an Obsidian vault or any folder of markdown ' +
      'files with their pictures, a download from Tarn, or some .md files. Folders become nested pages, dated ' +
      'files journal days, other files attachments. You see what would be made before anything is.'),
    h('div', { class: 'actions' }, choose, input),
    body,
  ]);
  return { el };
}
