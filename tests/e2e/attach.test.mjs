// Files in pages, in the browser: a picture pasted or dropped into the editor (Live and Write)
// or the quick-note box is uploaded with a progress bar and its link put where the caret was;
// it shows in Live, in View and after a reload. An upload that fails says why and leaves the
// text as it was: too large (the server's own message), the server down, the session ended,
// or cut off by leaving, which asks first. The File command opens the file picker; a file that is no picture
// becomes a chip with its name and size. The settings list the files and the pages using them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { useStack, expectSoon, callsDone, signIn, apiFrom, makePage, axeCheck, shot } from './harness.mjs';

// A PNG of 2 x 2 pixels (a real one, so that the browser can draw it once served back).
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGNgYGD4z8DAwMDAAAAHAAH/9U3hAAAAAElFTkSuQmCC';
const MSG_OFFLINE = 'Could not reach Tarn. Check your connection.';
// The upload's address, with or without the page it comes from (?page=).
const UPLOAD = /\/api\/files(?:\?.*)?$/;
// The default size limit of one file is 25 MB; this is past it.
const TOO_LARGE = 26 * 1024 * 1024;

let p;
// The browser reports the refused upload and the unreachable server as failed resources.
const { stack, open, t } = useStack({
  signedIn: { user: 'filer', allow: [/Failed to load resource/] },
  setup: (page) => { p = page; },
});

// Raises a paste (kind 'paste') or a drop ('drop') carrying files on the element matched by
// selector; each file is [name, type, base64 bytes] or [name, type, null, size] (zeros).
function carry(page, selector, kind, files) {
  return page.evaluate(([sel, k, list]) => {
    const dt = new DataTransfer();
    for (const [name, type, b64, size] of list) {
      const bytes = b64 ? Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)) : new Uint8Array(size);
      dt.items.add(new File([bytes], name, { type }));
    }
    const el = document.querySelector(sel);
    if (k === 'paste') {
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    } else {
      el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  }, [selector, kind, files]);
}

// Gives the page's text as the server holds it.
async function stored(id) {
  const r = await apiFrom(p, 'GET', '/api/notes/' + id);
  assert.equal(r.status, 200);
  return r.data.body;
}

// Waits until the server holds a text for the page that passes test; gives it.
async function storedWhen(id, test, what) {
  for (let i = 0; i < 200; i++) {
    const body = await stored(id);
    if (test(body)) return body;
    await p.waitForTimeout(50);
  }
  throw new Error('the server never held ' + what + ': ' + JSON.stringify(await stored(id)));
}

// Tells whether every image of the area drawn by the selector has been loaded and drawn.
function imagesDrawn(selector) {
  return p.waitForFunction((sel) => {
    const imgs = [...document.querySelectorAll(sel + ' img')];
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth === 2);
  }, selector, { timeout: 10000 });
}

// Opens a page (in the mode used last) and switches to Live.
async function openLive(page) {
  await p.goto(stack.base + '/#/p/' + page.id);
  await p.reload();
  await p.getByRole('button', { name: 'Live', exact: true }).click();
}

// Opens a page in Live with the caret in its editing box at the end of line n.
async function liveAt(page, n) {
  await openLive(page);
  await p.locator('.live .live-line').nth(n).click();
  const box = p.locator('.live textarea.live-edit');
  await box.waitFor();
  await box.press('End');
  return box;
}

const IMAGE_LINK = /!\[Pasted image \d{4}-\d\d-\d\d \d\d\.\d\d\.png\]\(\/api\/files\/([A-Za-z0-9_-]+)\)/;

test('a picture pasted in Live goes where the caret was and shows in Live, View and after a reload', async () => {
  const page = await makePage(p, 'Trip', 'first line\nsecond line');
  const box = await liveAt(page, 0);
  await carry(p, '.live textarea.live-edit', 'paste', [['image.png', 'image/png', PNG]]);
  const body = await storedWhen(page.id, (b) => IMAGE_LINK.test(b), 'the link of the picture');
  const id = IMAGE_LINK.exec(body)[1];
  assert.equal(body, 'first line' + IMAGE_LINK.exec(body)[0] + '\nsecond line');
  // The caret stays after what was there, after the link.
  assert.equal(await box.evaluate((b) => b.value.slice(b.selectionStart)), '');
  // The stored file is the one pasted.
  const back = await p.evaluate(async (u) => {
    const r = await fetch(u);
    return { type: r.headers.get('content-type'), b64: btoa(String.fromCharCode(...new Uint8Array(await r.arrayBuffer()))) };
  }, '/api/files/' + id);
  assert.deepEqual(back, { type: 'image/png', b64: PNG });

  // Live draws the line with the picture once the caret leaves it.
  await box.press('ArrowDown');
  await imagesDrawn('.live');
  const img = p.locator('.live img').first();
  assert.equal(await img.getAttribute('src'), '/api/files/' + id);
  assert.match(await img.getAttribute('alt'), /^Pasted image /);
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await imagesDrawn('.view');
  await openLive(page);
  await imagesDrawn('.live');
  // Pressed, the picture opens full size; Escape closes it.
  await p.locator('.live button.md-img').first().click();
  const dialog = p.getByRole('dialog');
  await dialog.locator('img[src="/api/files/' + id + '"]').waitFor();
  await axeCheck(p, 'a picture at full size');
  await p.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('a wide picture fits the column and keeps its proportions, in the dark at 390 px too', async () => {
  for (const [scheme, width] of [['light', 1280], ['dark', 390]]) {
    const o = await open({ colorScheme: scheme, width });
    const q = o.page;
    await signIn(q, stack, 'filer');
    const page = await makePage(q, 'Wide ' + scheme, 'a picture:\n');
    await q.goto(stack.base + '/#/p/' + page.id);
    await q.reload();
    await q.getByRole('button', { name: 'Edit', exact: true }).click();
    const box = q.locator('textarea.write.big');
    await box.focus();
    await box.press('Control+End');
    // A picture 3000 by 600 pixels, drawn in the page.
    await q.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 3000;
      c.height = 600;
      const g = c.getContext('2d');
      g.fillStyle = '#1f5c5c';
      g.fillRect(0, 0, 3000, 600);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], 'wide.png', { type: 'image/png' }));
      document.querySelector('textarea.write.big').dispatchEvent(
        new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await q.waitForFunction(() => /!\[wide\.png\]\(\/api\/files\/[a-z0-9]+\)$/.test(document.querySelector('textarea.write.big').value));
    await q.getByRole('button', { name: 'View', exact: true }).click();
    const size = await q.waitForFunction(() => {
      const img = document.querySelector('.view img');
      if (!img || !img.complete || !img.naturalWidth) return null;
      const r = img.getBoundingClientRect();
      return { w: r.width, h: r.height, column: document.querySelector('.view').clientWidth };
    }, null, { timeout: 10000 }).then((hd) => hd.jsonValue());
    assert.ok(size.w <= size.column && size.w > 0, JSON.stringify(size));
    assert.ok(Math.abs(size.w / size.h - 5) < 0.05, 'the proportions are kept: ' + JSON.stringify(size));
    await shot(q, `attach-wide-${scheme}-${width}`);
    await o.close();
  }
});

test('a picture dropped in Write goes where the caret was; one pasted with text is left to the paste', async () => {
  const page = await makePage(p, 'Drops', 'alpha\nomega');
  await p.goto(stack.base + '/#/p/' + page.id);
  await p.reload();
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  const box = p.locator('textarea.write.big');
  await box.evaluate((b) => { b.focus(); b.setSelectionRange(5, 5); });
  await carry(p, 'textarea.write.big', 'drop', [['cat.png', 'image/png', PNG], ['notes.txt', 'text/plain', btoa('hello')]]);
  const body = await storedWhen(page.id, (b) => b.includes('[notes.txt]'), 'both links');
  assert.match(body, /^alpha!\[cat\.png\]\(\/api\/files\/[A-Za-z0-9_-]+\)\n\[notes\.txt\]\(\/api\/files\/[A-Za-z0-9_-]+\)\nomega$/);
  // A file that is no picture is a chip with its name and size.
  await p.getByRole('button', { name: 'View', exact: true }).click();
  const chip = p.locator('.view a.file-chip');
  await chip.locator('.file-size', { hasText: '5 bytes' }).waitFor();
  assert.equal(await chip.locator('.file-name').textContent(), 'notes.txt');
  await imagesDrawn('.view');
  await shot(p, 'attach-view-light-1280');

  // A paste with text beside the file (a spreadsheet's cells) pastes the text, uploads nothing.
  const before = (await apiFrom(p, 'GET', '/api/files')).data.files.length;
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  await box.waitFor();
  const paste = await box.evaluate((b, png) => {
    b.focus();
    const dt = new DataTransfer();
    dt.setData('text/plain', 'cells');
    dt.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], 'image.png', { type: 'image/png' }));
    const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    b.dispatchEvent(e);
    return e.defaultPrevented;
  }, PNG);
  assert.equal(paste, false);
  assert.equal(await p.locator('.upload').count(), 0);
  assert.equal((await apiFrom(p, 'GET', '/api/files')).data.files.length, before);
});

test('the quick-note box takes a pasted picture into its text and its draft', async () => {
  await p.goto(stack.base + '/#/');
  const box = p.getByLabel('New note');
  await box.fill('look: ');
  await box.press('End');
  await carry(p, '.composer textarea', 'paste', [['image.png', 'image/png', PNG]]);
  await p.waitForFunction(() => /!\[Pasted image [^\]]+\]\(\/api\/files\/[A-Za-z0-9_-]+\)$/.test(document.querySelector('.composer textarea').value));
  const value = await box.inputValue();
  assert.match(value, /^look: !\[Pasted image /);
  // Kept in the browser like anything typed there.
  await p.reload();
  await expectSoon(async () => assert.equal(await p.getByLabel('New note').inputValue(), value));
  await p.getByLabel('New note').fill('');
});

test('an upload past the size limit says what the server said and leaves the text as it was', async () => {
  const page = await makePage(p, 'Big', 'keep this');
  const box = await liveAt(page, 0);
  // What the server answers such a file, asked directly.
  const refused = await p.evaluate(async (n) => {
    const r = await fetch('/api/files', {
      method: 'POST', headers: { 'X-Tarn': '1', 'X-Tarn-Name': 'big.bin', 'Content-Type': 'application/octet-stream' },
      body: new Uint8Array(n),
    });
    return { status: r.status, error: (await r.json()).error };
  }, TOO_LARGE);
  assert.equal(refused.status, 413);
  assert.ok(refused.error, 'the server says why');
  await carry(p, '.live textarea.live-edit', 'paste', [['big.bin', 'application/octet-stream', null, TOO_LARGE]]);
  const toast = p.locator('.toast-error', { hasText: refused.error });
  await toast.waitFor();
  assert.match(await toast.textContent(), /^Could not upload big\.bin: /);
  await p.locator('.upload').waitFor({ state: 'detached' });
  assert.equal(await box.inputValue(), 'keep this');
  assert.equal(await stored(page.id), 'keep this');
});

test('an upload while the server is down says so and leaves the text as it was', async () => {
  const page = await makePage(p, 'Offline', 'still here');
  const box = await liveAt(page, 0);
  await stack.stopTarn();
  try {
    await carry(p, '.live textarea.live-edit', 'paste', [['image.png', 'image/png', PNG]]);
    await p.locator('.toast-error', { hasText: MSG_OFFLINE }).waitFor();
    await p.locator('.upload').waitFor({ state: 'detached' });
    assert.equal(await box.inputValue(), 'still here');
  } finally {
    await stack.startTarn();
  }
  assert.equal(await stored(page.id), 'still here');
});

test('an upload after the session ended says so and leaves the text as it was', async () => {
  const page = await makePage(p, 'Session', 'mine');
  await liveAt(page, 0);
  await t.context.clearCookies();
  await carry(p, '.live textarea.live-edit', 'paste', [['image.png', 'image/png', PNG]]);
  await p.locator('.toast-error', { hasText: 'Your session ended. Sign in again to continue.' }).waitFor();
  // Nothing typed was unsaved, so the sign-in screen takes the page's place.
  await p.getByRole('link', { name: 'Continue with Authentik' }).waitFor();
  await signIn(p, stack, 'filer');
  await expectSoon(async () => assert.equal(await stored(page.id), 'mine'));
});

test('leaving while a file uploads asks first; staying keeps the text and the link comes', async () => {
  const page = await makePage(p, 'Slow', 'text');
  const box = await liveAt(page, 0);
  // The upload is held back until the question has been answered.
  let release;
  const held = new Promise((r) => { release = r; });
  await p.route(UPLOAD, async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    await held;
    return route.continue();
  });
  try {
    await carry(p, '.live textarea.live-edit', 'paste', [['image.png', 'image/png', PNG]]);
    await p.getByRole('group', { name: 'Upload' }).getByRole('status').filter({ hasText: /^Pasted image / }).waitFor();
    await p.getByRole('progressbar', { name: /^Uploading Pasted image / }).waitFor();
    await axeCheck(p, 'an upload under way');
    await shot(p, 'attach-uploading-light-1280');
    await p.locator('.sidebar').getByRole('link', { name: 'Home' }).click();
    const ask = p.getByRole('dialog', { name: 'Leave while a file uploads?' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Stay' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(new URL(p.url()).hash, '#/p/' + page.id);
    release();
    await storedWhen(page.id, (b) => /^text!\[Pasted image [^\]]+\]\(\/api\/files\/[A-Za-z0-9_-]+\)$/.test(b), 'the link after staying');
    assert.match(await p.locator('textarea.write.big').inputValue(), /^text!\[Pasted image /);
  } finally {
    release();
    await p.unrouteAll();
  }
});

test('Stop ends an upload under way and leaves the text as it was', async () => {
  const page = await makePage(p, 'Stopped', 'as it was');
  await liveAt(page, 0);
  let release;
  const held = new Promise((r) => { release = r; });
  await p.route(UPLOAD, async (route) => {
    await held;
    return route.continue().catch(() => {});
  });
  try {
    await carry(p, '.live textarea.live-edit', 'paste', [['image.png', 'image/png', PNG]]);
    await p.getByRole('button', { name: /^Stop uploading Pasted image / }).click();
    await p.locator('.upload').waitFor({ state: 'detached' });
    assert.equal(await p.locator('textarea.write.big').inputValue(), 'as it was');
    assert.equal(await p.locator('.toast-error').count(), 0);
  } finally {
    release();
    await p.unrouteAll({ behavior: 'ignoreErrors' });
  }
  assert.equal(await stored(page.id), 'as it was');
});

test('the File command opens the file picker and the file becomes a chip with its name and size', async () => {
  const page = await makePage(p, 'Papers', 'read:');
  await p.goto(stack.base + '/#/p/' + page.id);
  await p.reload();
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  const box = p.locator('textarea.write.big');
  await box.focus();
  await box.press('Control+End');
  await box.press('Enter');
  const chooser = p.waitForEvent('filechooser');
  await p.keyboard.type('/fil');
  await expectSoon(async () => assert.deepEqual(await p.locator('.popup-row').allTextContents(), ['FileUpload']));
  await p.keyboard.press('Enter');
  await (await chooser).setFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(3000, 'x') });
  const body = await storedWhen(page.id, (b) => b.includes('[report.pdf]'), 'the link of the picked file');
  assert.match(body, /^read:\n\[report\.pdf\]\(\/api\/files\/[A-Za-z0-9_-]+\)$/);
  // Write kept the caret after the link; Live shows the chip once its line is not edited.
  assert.equal(await box.evaluate((b) => b.selectionStart), (await box.inputValue()).length);
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  await p.keyboard.press('Escape');
  const chip = p.locator('.live a.file-chip');
  await chip.locator('.file-size', { hasText: '2.9 KB' }).waitFor();
  assert.equal(await chip.locator('.file-name').textContent(), 'report.pdf');
  assert.equal(await chip.getAttribute('target'), '_blank');
});

test('the settings show the storage of pages and files, and each file with the pages using it', async () => {
  const r = await apiFrom(p, 'GET', '/api/files');
  assert.equal(r.status, 200);
  const withPages = r.data.files.find((f) => f.name === 'report.pdf');
  assert.ok(withPages, 'the picked file is listed');
  for (const [scheme, width] of [['light', 1280], ['dark', 390]]) {
    const o = await open({ colorScheme: scheme, width });
    await signIn(o.page, stack, 'filer', { path: '/#/settings' });
    const row = o.page.locator('.file-row', { hasText: 'report.pdf' });
    await row.waitFor();
    await row.getByRole('link', { name: 'Papers' }).waitFor();
    assert.match(await row.textContent(), /2\.9 KB/);
    await o.page.locator('.use-row', { hasText: /^Files/ }).waitFor();
    await axeCheck(o.page, `settings with files (${scheme}, ${width} px)`);
    await shot(o.page, `attach-settings-${scheme}-${width}`, { fullPage: true });
    await o.close();
  }
});

test('a file no page uses is the person\'s to delete: to the files\' trash, back, for good, and the trash emptied', async () => {
  const o = await open({ width: 1280 });
  await signIn(o.page, stack, 'trasher', { path: '/#/settings' });
  const q = o.page;
  const send = (name, type, text) => q.evaluate(async ([n, ty, body]) => {
    const r = await fetch('/api/files', {
      method: 'POST', body, headers: { 'X-Tarn': '1', 'X-Tarn-Name': n, 'Content-Type': ty },
    });
    return r.json();
  }, [name, type, text]);
  const shown = await send('kept.txt', 'text/plain', 'shown in a page');
  await send('a.csv', 'text/csv', 'x,y\n1,2\n');
  await send('b.txt', 'text/plain', 'loose');
  await makePage(q, 'Board', '[kept](' + shown.url + ')');
  // The server's view of each file: whether it is in the trash, or gone.
  const trashed = async () => {
    const r = await apiFrom(q, 'GET', '/api/files');
    return Object.fromEntries(r.data.files.map((f) => [f.name, f.trashed]));
  };
  await q.reload();
  const unused = q.getByRole('region', { name: 'Not used in any page' });
  const trash = q.getByRole('region', { name: 'Files\u2019 trash' });
  await unused.locator('.file-row', { hasText: 'a.csv' }).waitFor();
  await unused.locator('.file-row', { hasText: 'b.txt' }).waitFor();
  await q.locator('.file-row', { hasText: 'kept.txt' }).getByRole('link', { name: 'Board' }).waitFor();
  assert.equal(await unused.locator('.file-row', { hasText: 'kept.txt' }).count(), 0);

  await unused.getByRole('button', { name: 'Delete a.csv', exact: true }).click();
  await trash.locator('.file-row', { hasText: 'a.csv' }).waitFor();
  await expectSoon(async () => assert.deepEqual(await trashed(), { 'kept.txt': false, 'a.csv': true, 'b.txt': false }));
  await trash.getByRole('button', { name: 'Restore a.csv', exact: true }).click();
  await unused.locator('.file-row', { hasText: 'a.csv' }).waitFor();
  await trash.waitFor({ state: 'detached' });
  await expectSoon(async () => assert.equal((await trashed())['a.csv'], false));

  await unused.getByRole('button', { name: 'Delete a.csv', exact: true }).click();
  await trash.locator('.file-row', { hasText: 'a.csv' }).waitFor();
  await unused.getByRole('button', { name: 'Delete b.txt', exact: true }).click();
  await trash.locator('.file-row', { hasText: 'b.txt' }).waitFor();
  await unused.waitFor({ state: 'detached' });
  await axeCheck(q, 'settings with the files\u2019 trash');
  await shot(q, 'attach-settings-files-trash', { fullPage: true });
  await trash.getByRole('button', { name: 'Delete for good a.csv', exact: true }).click();
  await q.getByRole('dialog', { name: 'Delete a.csv for good?' }).getByRole('button', { name: 'Delete for good' }).click();
  await trash.locator('.file-row', { hasText: 'a.csv' }).waitFor({ state: 'detached' });
  await expectSoon(async () => assert.deepEqual(await trashed(), { 'kept.txt': false, 'b.txt': true }));
  await trash.getByRole('button', { name: 'Empty', exact: true }).click();
  await q.getByRole('dialog', { name: 'Empty the files\u2019 trash?' }).getByRole('button', { name: 'Empty' }).click();
  await trash.waitFor({ state: 'detached' });
  await expectSoon(async () => assert.deepEqual(await trashed(), { 'kept.txt': false }));
  // The storage says what takes the room.
  await q.locator('.use-row', { hasText: 'Space used by' }).filter({ hasText: /files 15 bytes/ }).waitFor();
  await o.close();
});

test('the files\' actions by keyboard: the focus follows the file to its new place, and stays in the list once it is gone', async () => {
  const o = await open({ width: 1280 });
  await signIn(o.page, stack, 'keyfiler', { path: '/#/settings' });
  const q = o.page;
  for (const name of ['first.txt', 'second.txt']) {
    await q.evaluate(async (n) => {
      await fetch('/api/files', { method: 'POST', body: n, headers: { 'X-Tarn': '1', 'X-Tarn-Name': n, 'Content-Type': 'text/plain' } });
    }, name);
  }
  await q.reload();
  // The list is drawn again as the settings' replies come: the button is focused in the last one.
  await q.getByRole('button', { name: 'Delete first.txt', exact: true }).waitFor();
  await callsDone(q);
  // The name of the button that has the focus, once it has settled on one.
  const focused = (name) => expectSoon(async () => assert.equal(
    await q.evaluate(() => document.activeElement.getAttribute('aria-label')), name));
  await q.getByRole('button', { name: 'Delete first.txt', exact: true }).focus();
  await q.keyboard.press('Enter');
  await focused('Restore first.txt');
  await q.keyboard.press('Enter');
  await focused('Delete first.txt');
  await q.keyboard.press('Enter');
  await focused('Restore first.txt');
  await q.keyboard.press('Tab');
  await focused('Delete for good first.txt');
  await q.keyboard.press('Enter');
  await q.getByRole('dialog', { name: 'Delete first.txt for good?' }).getByRole('button', { name: 'Delete for good' }).press('Enter');
  await q.getByRole('region', { name: 'Files\u2019 trash' }).waitFor({ state: 'detached' });
  await focused('Delete second.txt');
  await o.close();
});

test('a page whose file is damaged keeps its history in the settings, and a version comes back as a new page', async () => {
  const o = await open({ width: 1280 });
  // The stream of changes comes back while the server is away for a moment, which the browser
  // reports.
  o.allow(/ERR_CONNECTION_REFUSED/);
  await signIn(o.page, stack, 'mender', { path: '/#/settings' });
  const q = o.page;
  const lost = await makePage(q, 'Lost', 'its last text');
  await makePage(q, 'Other');  // an intact page: the key is known good, the damage is the file's
  const kept = await apiFrom(q, 'POST', '/api/notes/' + lost.id + '/history', { title: 'Lost', body: 'kept text' });
  assert.equal(kept.status, 201);
  // One byte of the page's file changed while the server is stopped.
  await stack.stopTarn();
  const users = join(stack.dir, 'data', 'users');
  let path = null;
  for (const u of await readdir(users)) {
    const names = await readdir(join(users, u, 'notes')).catch(() => []);
    if (names.includes(lost.id + '.md')) path = join(users, u, 'notes', lost.id + '.md');
  }
  assert.ok(path, 'the page file is found');
  const bytes = await readFile(path);
  bytes[bytes.length - 5] ^= 1;
  await writeFile(path, bytes);
  await stack.startTarn();

  await q.reload();
  await q.locator('.notice.damaged').filter({ hasText: '1 page could not be opened' }).waitFor();
  await q.getByRole('button', { name: 'History of Lost', exact: true }).waitFor();
  await axeCheck(q, 'settings with a damaged page');
  await q.getByRole('button', { name: 'History of Lost', exact: true }).click();
  const panel = q.getByRole('dialog', { name: 'History of "Lost"' });
  await panel.locator('button.history-row').first().click();
  await panel.getByRole('button', { name: 'Restore this version' }).click();
  const ask = q.getByRole('dialog', { name: 'Restore this version?' });
  await ask.filter({ hasText: 'A new page gets the text this page had on' }).waitFor();
  await ask.getByRole('button', { name: 'Restore', exact: true }).click();
  await expectSoon(async () => {
    const r = await apiFrom(q, 'GET', '/api/notes?limit=50');
    const back = r.data.notes.find((n) => n.title === 'Lost');
    assert.ok(back, 'a page titled Lost');
    assert.notEqual(back.id, lost.id);
    assert.equal(back.body, 'kept text');
    assert.match(await q.evaluate(() => location.hash), new RegExp(back.id));
  });
  // The damaged page's own address (a link, a bookmark) says what happened to it and offers the
  // same History, instead of calling it deleted; the browser reports the page's 404.
  o.allow(/status of 404/);
  await q.goto(stack.base + '/#/p/' + lost.id);
  const here = q.locator('.empty', { hasText: 'This page could not be opened' });
  await here.waitFor();
  await here.getByRole('button', { name: 'History', exact: true }).click();
  await q.getByRole('dialog', { name: 'History of "Lost"' }).locator('button.history-row').first().waitFor();
  await o.close();
});

test('a video opened from its link in a tab of its own plays', async () => {
  // A real WebM, recorded in the browser from a canvas, uploaded as a person's file would be.
  const url = await p.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 48;
    const g = c.getContext('2d');
    const rec = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    let frame = 0;
    const paint = setInterval(() => {
      g.fillStyle = `hsl(${frame++ * 30}, 80%, 50%)`;
      g.fillRect(0, 0, 64, 48);
    }, 40);
    const stopped = new Promise((resolve) => { rec.onstop = resolve; });
    rec.start();
    await new Promise((resolve) => setTimeout(resolve, 600));
    rec.stop();
    await stopped;
    clearInterval(paint);
    const res = await fetch('/api/files', {
      method: 'POST',
      headers: { 'X-Tarn': '1', 'X-Tarn-Name': 'clip.webm', 'Content-Type': 'video/webm' },
      body: new Blob(parts, { type: 'video/webm' }),
    });
    return (await res.json()).url;
  });
  assert.match(url, /^\/api\/files\/[0-9a-f]{24}$/);
  const tab = await p.context().newPage();
  const refused = [];
  tab.on('console', (m) => { if (/Content Security Policy/.test(m.text())) refused.push(m.text()); });
  try {
    const res = await tab.goto(stack.base + url);
    assert.equal(res.headers()['content-type'], 'video/webm');
    // The browser's own player shows the first frame once it has the file's data.
    await tab.waitForFunction(() => {
      const v = document.querySelector('video');
      return v !== null && (v.readyState >= 2 || v.error !== null);
    }, null, { timeout: 10000 });
    const shown = await tab.evaluate(() => {
      const v = document.querySelector('video');
      return { width: v.videoWidth, height: v.videoHeight, error: v.error?.code ?? null };
    });
    assert.deepEqual(shown, { width: 64, height: 48, error: null });
    assert.deepEqual(refused, []);
  } finally {
    await tab.close();
  }
});
