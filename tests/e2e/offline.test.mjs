// The notebook kept on this device: turned on in Settings, sealed in IndexedDB so that no page
// text is readable there, read with the network switched off (Home, a page, a tag, quick find)
// under the offline bar, and removed with its key at sign-out and when the session ended
// elsewhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  apiFrom, expectSoon, makePage, openEdit, signIn, useStack, waitStatus,
} from './harness.mjs';

const OFFLINE = [/net::ERR_INTERNET_DISCONNECTED/, /Failed to load resource/, /Failed to fetch/];
const { stack, fresh, open } = useStack({ user: 'traveller', allow: OFFLINE });
const KEEP = 'Keep my notebook on this device for offline use';

// Gives what this origin's IndexedDB holds: each database's name with its records, the page
// key's marks, and whether any record's bytes hold one of the words.
function keptOnDevice(page, words) {
  return page.evaluate(async (ws) => {
    const out = [];
    for (const { name } of await indexedDB.databases()) {
      const db = await new Promise((resolve, reject) => {
        const r = indexedDB.open(name);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const all = (store) => new Promise((resolve, reject) => {
        const r = db.transaction(store).objectStore(store).getAll();
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const items = await all('items');
      const [key] = await all('key');
      let exported = true;
      await crypto.subtle.exportKey('raw', key).catch(() => { exported = false; });
      const plain = items.some((rec) => {
        const text = new TextDecoder('latin1').decode(rec.data);
        return ws.some((w) => text.includes(w));
      });
      db.close();
      out.push({ name, items: items.length, extractable: key.extractable, exported, plain });
    }
    return out;
  }, words);
}

async function controlled(page) {
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 10000 });
}

async function keepOnDevice(p, pages) {
  await p.goto(stack.base + '/#/settings');
  await p.getByLabel(KEEP).check();
  await p.getByText(pages + ' pages kept on this device', { exact: false }).waitFor();
}

test('with the copy on, a start without the network shows Home, a page, a tag and quick find from it; sign-out removes it', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Harbour plans', 'Boats leave at dawn from the #travel quay.');
  await makePage(p, 'Kitchen list', 'Lentils and saffron.');
  assert.equal(await p.getByLabel(KEEP).count(), 0, 'off by default, and not shown outside Settings');
  await keepOnDevice(p, 2);
  const kept = await keptOnDevice(p, ['Boats leave', 'saffron', 'Harbour']);
  assert.equal(kept.length, 1);
  assert.ok(kept[0].items >= 4, 'the pages, the list, who and when: ' + JSON.stringify(kept));
  assert.equal(kept[0].extractable, false);
  assert.equal(kept[0].exported, false, 'the key cannot be read out');
  assert.equal(kept[0].plain, false, 'no page text is readable on the device');
  await controlled(p);

  await t.context.setOffline(true);
  await p.goto(stack.base + '/');
  await p.getByText('Offline: changes are kept on this device').waitFor();
  await p.locator('.offline-bar').getByText(/last contact/).waitFor();
  const view = p.locator('#view');
  await view.getByText('Lentils and saffron.').waitFor();
  await p.locator('.sidebar').getByRole('link', { name: 'Harbour plans' }).click();
  await view.getByText('Boats leave at dawn', { exact: false }).waitFor();
  await p.goto(stack.base + '/#/tag/travel');
  await view.getByText('Boats leave at dawn', { exact: false }).waitFor();
  await expectSoon(async () => assert.equal(await view.getByText('Lentils and saffron.').count(), 0));
  await p.keyboard.press('Control+k');
  await p.keyboard.type('saffron');
  await p.locator('.finder-row').filter({ hasText: 'Kitchen list' }).waitFor();
  await p.keyboard.press('Escape');

  // Back online: the bar goes with the server's first answer, and sign-out empties IndexedDB.
  await t.context.setOffline(false);
  await p.goto(stack.base + '/#/settings');
  await expectSoon(async () => assert.equal(await p.locator('.offline-bar').count(), 0));
  await p.getByRole('button', { name: 'Sign out', exact: true }).first().click();
  await p.getByRole('link', { name: 'Continue with Authentik' }).waitFor();
  await expectSoon(async () => assert.deepEqual(await keptOnDevice(p, []), []));
  await t.close();
});

test('the copy goes when it is turned off, and at the next start after the session ended elsewhere', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Loose ends', 'Only here.');
  await makePage(p, 'Second thoughts', 'Also here.');
  await keepOnDevice(p, 2);
  await p.getByLabel(KEEP).uncheck();
  await expectSoon(async () => assert.deepEqual(await keptOnDevice(p, []), []));

  await p.getByLabel(KEEP).check();
  await p.getByText('2 pages kept on this device', { exact: false }).waitFor();
  // Signing out everywhere from another device ends this browser's session too.
  assert.equal((await apiFrom(p, 'POST', '/api/logout', { everywhere: true })).status, 200);
  await p.goto(stack.base + '/');
  await p.getByRole('link', { name: 'Continue with Authentik' }).waitFor();
  await expectSoon(async () => assert.deepEqual(await keptOnDevice(p, []), []));
  await t.close();
});

test('changes made offline are kept across a restart and sent when the network returns, merged with a change made elsewhere', async () => {
  const t = await fresh();
  const p = t.page;
  const ferry = await makePage(p, 'Ferry notes', 'First line.\nSecond line.');
  const spare = await makePage(p, 'Other page', 'Nothing to see.');
  await keepOnDevice(p, 2);
  await controlled(p);
  const other = await open();
  await signIn(other.page, stack, t.user);

  await t.context.setOffline(true);
  const box = await openEdit(p, stack, '#/p/' + ferry.id);
  await p.locator('.offline-bar').waitFor();
  await box.type('\nThird line offline.');
  await waitStatus(p, 'Saved');
  await p.goto(stack.base + '/#/');
  await p.getByLabel('New note').fill('Packed the #tent');
  await p.getByLabel('New note').press('Control+Enter');
  await p.locator('.main .note', { hasText: 'Packed the' }).waitFor();
  // A pin, a page to the trash and a journal day, through the client's own calls.
  const day = '2026-12-24';
  await p.evaluate(async ([pin, bin, date]) => {
    const { api } = await import('/core/api.js');
    await api('PUT', '/api/notes/' + pin, { pinned: true });
    await api('DELETE', '/api/notes/' + bin);
    await api('POST', '/api/daily', { date });
    await api('PUT', '/api/notes/daily-' + date, { body: 'Snow on the quay.' });
  }, [ferry.id, spare.id, day]);
  // Meanwhile another device changes the first line of the same page.
  const changed = await apiFrom(other.page, 'PUT', '/api/notes/' + ferry.id,
    { body: 'First line, changed elsewhere.\nSecond line.', base: ferry.updated });
  assert.equal(changed.status, 200);

  // The browser restarts, still offline: the changes are there, waiting.
  await p.reload();
  await p.locator('.offline-bar').waitFor();
  await p.locator('.main .note', { hasText: 'Packed the' }).waitFor();
  await p.goto(stack.base + '/#/p/' + ferry.id);
  await p.locator('#view').getByText('Third line offline.').waitFor();
  await p.goto(stack.base + '/#/settings');
  await p.getByText('6 changes wait to be sent.').waitFor();

  await t.context.setOffline(false);
  await p.getByText('6 changes wait to be sent.').waitFor({ state: 'detached' });
  await expectSoon(async () => {
    const page = (await apiFrom(other.page, 'GET', '/api/notes/' + ferry.id)).data;
    assert.equal(page.body, 'First line, changed elsewhere.\nSecond line.\nThird line offline.');
    assert.equal(page.pinned, true);
    assert.equal((await apiFrom(other.page, 'GET', '/api/notes/' + spare.id)).data.trashed, true);
    assert.equal((await apiFrom(other.page, 'GET', '/api/notes/daily-' + day)).data.body, 'Snow on the quay.');
    const all = (await apiFrom(other.page, 'GET', '/api/notes?q=tent')).data;
    assert.deepEqual(all.notes.map((n) => n.body), ['Packed the #tent']);
  });
  await expectSoon(async () => assert.equal(await p.locator('.offline-bar').count(), 0));
  await other.close();
  await t.close();
});

test('a change that conflicts stays in the outbox with its reason and its text; a new page whose title was taken is made under a free one', async () => {
  const t = await fresh();
  const p = t.page;
  const tide = await makePage(p, 'Tide table', 'Low at six.\nHigh at noon.');
  await makePage(p, 'Harbour', 'Quiet.');
  await keepOnDevice(p, 2);
  await controlled(p);
  const other = await open();
  await signIn(other.page, stack, t.user);

  await t.context.setOffline(true);
  const box = await openEdit(p, stack, '#/p/' + tide.id);
  await p.locator('.offline-bar').waitFor();
  await box.press('Control+a');
  await box.type('Low at seven.\nHigh at noon.');
  await waitStatus(p, 'Saved');
  const made = await p.evaluate(async () => (await import('/core/api.js')).api('POST', '/api/notes', { title: 'Packing list', body: 'Rope.' }));
  assert.ok(made.id.startsWith('local-'), 'made on the device: ' + JSON.stringify(made));
  assert.equal((await apiFrom(other.page, 'PUT', '/api/notes/' + tide.id,
    { body: 'Low at five.\nHigh at noon.', base: tide.updated })).status, 200);
  await makePage(other.page, 'Packing list', 'Made elsewhere.');

  await p.goto(stack.base + '/#/settings');
  await p.getByText('2 changes wait to be sent.').waitFor();
  await t.context.setOffline(false);
  await p.getByText('1 change waits to be sent.').waitFor();
  await p.locator('.outbox').getByText('This page changed somewhere else').waitFor();
  await p.getByText('Made as \u201cPacking list 2\u201d: a page with its title was made meanwhile').waitFor();
  await expectSoon(async () => {
    const found = (await apiFrom(other.page, 'GET', '/api/notes?q=Rope')).data.notes;
    assert.deepEqual(found.map((n) => [n.title, n.body]), [['Packing list 2', 'Rope.']]);
  });
  assert.equal((await apiFrom(other.page, 'GET', '/api/notes/' + tide.id)).data.body, 'Low at five.\nHigh at noon.');
  const left = await p.evaluate(async () => (await import('/state/outbox.js')).waiting());
  assert.deepEqual(left.map((e) => [e.reason, e.body.body]), [['This page changed somewhere else', 'Low at seven.\nHigh at noon.']]);
  // The person keeps their text as a page of its own, and the outbox is empty.
  await p.getByRole('button', { name: 'Keep as a new page' }).click();
  await p.locator('#view').getByText('Low at seven.').waitFor();
  await expectSoon(async () => {
    const found = (await apiFrom(other.page, 'GET', '/api/notes?q=seven')).data.notes;
    assert.deepEqual(found.map((n) => n.title), ['Tide table (this device)']);
    assert.deepEqual(await p.evaluate(async () => (await import('/state/outbox.js')).waiting()), []);
  });
  await other.close();
  await t.close();
});
