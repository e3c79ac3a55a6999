// Never losing text: the page editor's saving against the real server. New pages, saves that
// overlap with typing, conflicts with another tab, the server going away, the session ending,
// refused titles, refused texts, and leaving the page (navigation, hidden tab, closing).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  useStack, expectSoon, signIn, apiFrom, makePage, waitStatus, openEdit as openEditAt,
} from './harness.mjs';

const ALLOW = [/Failed to load resource/, /net::ERR_/];
const MSG_CONFLICT = 'This page changed somewhere else, probably on another device.';
const MSG_SESSION = 'Your session ended, so your latest changes are not saved yet. Your text is still here.';
const MSG_OFFLINE = 'Could not reach Tarn. Check your connection. Trying again.';
const MSG_TAKEN = 'Another page already has this title. Pick a different one.';

const { stack, open } = useStack();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn from here (not inside the page, whose clock may be stopped) until it gives true.
async function until(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await fn()) return;
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + what);
}

// Opens a signed-in page whose note writes (method, url, parsed body, keep-alive flag and time)
// are recorded in window.__writes. Once window.__unreachable is set, every call of the page fails
// as it does when the server cannot be reached.
async function session(user, options = {}) {
  const t = await open({ allow: ALLOW, ...options });
  await t.context.addInitScript(() => {
    const orig = window.fetch;
    window.__writes = [];
    window.fetch = function (url, init) {
      const u = String(url);
      const m = (init && init.method) || 'GET';
      if (m !== 'GET' && (u.startsWith('/api/notes') || u.startsWith('/api/daily'))) {
        window.__writes.push({
          method: m, url: u, body: init.body ? JSON.parse(init.body) : null,
          keepalive: !!init.keepalive, at: Date.now(),
          key: (init.headers && init.headers['Idempotency-Key']) || null,
        });
      }
      if (window.__unreachable) return Promise.reject(new TypeError('Failed to fetch'));
      return orig.apply(this, arguments);
    };
  });
  await signIn(t.page, stack, user);
  return t;
}

const writes = (p) => p.evaluate(() => window.__writes.filter((w) => w.url.startsWith('/api/notes')));
const forget = (p) => p.evaluate(() => { window.__writes.length = 0; });
const status = (p) => p.locator('.page-actions > [role="status"]');
const textOf = (p) => p.locator('textarea.write.big').inputValue();

const openEdit = (p, hash) => openEditAt(p, stack, hash);

// Closes a tab while the server is away, for good: the save the tab sends on its way out fails
// too. A busy machine may run the tab's pagehide after close() has returned, and that last save
// would reach the server started again meanwhile, which then holds the text (nothing to offer).
async function closeWhileAway(p) {
  await p.evaluate(() => { window.__unreachable = true; });
  await p.close();
}

// Tells the client that its tab was hidden (which saves every editor at once), or shown again.
function hideTab(p) {
  return p.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
}
function showTab(p) {
  return p.evaluate(() => {
    delete document.visibilityState;
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

// Waits until every API call of the page has had its reply handled.
function settled(p) {
  return p.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
}

// Types text into box while another tab changes the page, so that the save of the text meets
// that change: the tab's own calls fail until the change has landed (a tab that has nothing
// unsaved takes a change made elsewhere as it comes, and meets no conflict). Gives the page as
// the other tab left it.
async function typeAgainst(t, box, text, id, change) {
  const p = t.page;
  await p.evaluate(() => { window.__unreachable = true; });
  await box.pressSequentially(text);
  const q = await t.context.newPage();
  await q.goto(stack.base + '/healthz');
  const r = await apiFrom(q, 'PUT', '/api/notes/' + encodeURIComponent(id), change);
  assert.equal(r.status, 200, JSON.stringify(r));
  await q.close();
  await p.evaluate(() => { window.__unreachable = false; });
  return r.data;
}

// Reads what the server holds for a page.
async function stored(p, id) {
  const r = await apiFrom(p, 'GET', '/api/notes/' + encodeURIComponent(id));
  assert.equal(r.status, 200, JSON.stringify(r));
  return r.data;
}

test('a new page is never created blank, then one POST and PUTs; keep-alive below 15000', async () => {
  const t = await session('nina');
  const p = t.page;
  await p.goto(stack.base + '/#/new');
  const line = p.locator('.live-edit');
  await line.click();
  await p.keyboard.type('   ');
  await waitStatus(p, 'Unsaved');
  // Hiding the tab saves at once; the decision not to send is made before the event returns.
  await hideTab(p);
  assert.equal(await p.locator('.page-actions > [role="status"]').textContent(), '', 'the save ran');
  assert.deepEqual(await writes(p), [], 'blank text is not created');
  await showTab(p);

  await p.keyboard.type('a');
  await p.waitForURL(/#\/p\//);
  await waitStatus(p, 'Saved');
  await p.keyboard.type('b');
  await waitStatus(p, 'Saved');
  const w = await writes(p);
  assert.deepEqual(w.map((x) => x.method), ['POST', 'PUT']);
  assert.deepEqual(w[0].body, { title: '', body: '   a', parent: '' });
  const id = decodeURIComponent(p.url().split('#/p/')[1]);
  assert.equal(w[1].url, '/api/notes/' + id);
  assert.deepEqual(Object.keys(w[1].body).sort(), ['base', 'base_body', 'base_title', 'body'],
    'only the text changed, with the page it started from');

  // The keep-alive flag: 14999 characters with it, 15000 without, and never for a body the
  // browser would refuse to keep alive (control characters are escaped sixfold in JSON).
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  for (const [ch, n, keep] of [['x', 14999, true], ['x', 15000, false], ['\u0001', 14999, false]]) {
    await forget(p);
    await p.evaluate(([c, len]) => {
      const ta = document.querySelector('textarea.write.big');
      ta.value = c.repeat(len);
      ta.dispatchEvent(new Event('input', { bubbles: true }));
    }, [ch, n]);
    await waitStatus(p, 'Saved');
    const [put] = await writes(p);
    assert.equal(put.body.body.length, n);
    assert.equal(put.keepalive, keep, n + ' characters of ' + JSON.stringify(ch));
  }

  // Near the limit the size shows beside the status; past it the text is not sent, one notice
  // says by how much, and the text stays (here and in the browser). Sizes by hand: 262,144
  // bytes is 256 KB; 4 bytes per emoji.
  const size = p.locator('.page-actions .page-size');
  for (const [text, shown] of [
    ['y'.repeat(209715), ''], // 80% of 256 KB, not past it
    ['y'.repeat(245760), '240 of 256 KB'],
    ['\u{1F600}'.repeat(65536), '256 of 256 KB'], // exactly the limit in bytes
  ]) {
    await forget(p);
    await p.evaluate((v) => {
      const ta = document.querySelector('textarea.write.big');
      ta.value = v;
      ta.dispatchEvent(new Event('input', { bubbles: true }));
    }, text);
    await waitStatus(p, 'Saved');
    assert.equal(await size.textContent(), shown, text.length + ' characters');
    assert.equal((await writes(p)).length, 1, 'saved at its size');
  }
  await forget(p);
  await p.evaluate(() => {
    const ta = document.querySelector('textarea.write.big');
    ta.value = 'y'.repeat(262144 + 122 * 1024);
    ta.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const over = p.locator('.notice:not([hidden])');
  await over.filter({ hasText: 'This page is 122 KB over the 256 KB limit; it is kept in this browser until it is shorter. Split it into subpages?' }).waitFor();
  await waitStatus(p, 'Not saved');
  await hideTab(p); // another try at once: still the one notice, still nothing sent
  await showTab(p);
  assert.equal(await over.count(), 1);
  assert.equal(await p.locator('.toast').count(), 0, 'no toast per try');
  assert.equal((await textOf(p)).length, 262144 + 122 * 1024);
  assert.deepEqual(await writes(p), [], 'nothing is sent past the limit');
  assert.equal((await p.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('page:')))).length, 1, 'kept in the browser');
  await t.close();
});

test('each save carries a request key; a retry of the same save the same key, a changed save a new one', async () => {
  const t = await session('ivo');
  const p = t.page;
  // The next matching write is lost on its way: to the page it looks the same as a server
  // that died between writing the page and answering, and only the request key lets that
  // server tell the retry from a new save.
  let lose = null;
  await p.route('**/api/notes**', async (route) => {
    const m = route.request().method();
    if (m === 'GET' || m !== lose) return route.continue();
    lose = null;
    await route.abort('connectionreset');
  });
  const offline = p.locator('.notice', { hasText: MSG_OFFLINE });
  await p.goto(stack.base + '/#/new');
  lose = 'POST';
  const box = p.locator('.live-edit');
  await box.click();
  await p.keyboard.type('zero');
  await offline.waitFor();
  await hideTab(p); // saves again at once instead of after 5 s
  await waitStatus(p, 'Saved');
  await settled(p);
  let w = await writes(p);
  assert.deepEqual(w.map((x) => x.method), ['POST', 'POST']);
  assert.deepEqual(w[1].body, w[0].body, 'the retry is the same request');
  assert.match(w[0].key, /^[0-9a-f]{32}$/);
  assert.equal(w[1].key, w[0].key, 'the retry of a create carries its key');
  await showTab(p);

  // Updates: a lost reply, then the same request again with its key; then a new save, a new key.
  await forget(p);
  lose = 'PUT';
  await p.keyboard.type(' one');
  await offline.waitFor();
  await hideTab(p);
  await settled(p);
  await showTab(p);
  await p.keyboard.type(' two');
  await waitStatus(p, 'Saved');
  await settled(p);
  w = await writes(p);
  assert.deepEqual(w.map((x) => [x.method, x.body.body]), [['PUT', 'zero one'], ['PUT', 'zero one'], ['PUT', 'zero one two']]);
  assert.deepEqual(w[1].body, w[0].body);
  assert.equal(w[1].key, w[0].key, 'the retry of an update carries its key');
  assert.notEqual(w[2].key, w[1].key, 'another save, another key');

  // A save whose text changed while it could not be sent is another save.
  await forget(p);
  lose = 'PUT';
  await p.keyboard.type(' three');
  await offline.waitFor();
  await p.keyboard.type(' four');
  await waitStatus(p, 'Saved', 15000);
  await settled(p);
  w = await writes(p);
  assert.deepEqual(w.map((x) => x.body.body), ['zero one two three', 'zero one two three four']);
  assert.notEqual(w[1].key, w[0].key);
  assert.equal(new Set((await writes(p)).map((x) => x.key)).size, 2);
  await p.unrouteAll();
  await t.close();
});

test('typing while a save is in flight: one request at a time, nothing lost', async () => {
  const t = await session('olga');
  const p = t.page;
  const note = await makePage(p, 'Flight', 'start');
  await forget(p);
  let inflight = 0;
  let most = 0;
  // The first save's reply is held back until the test lets it go.
  let release = null;
  const held = new Promise((r) => { release = r; });
  let first = true;
  await p.route('**/api/notes/*', async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    inflight++;
    most = Math.max(most, inflight);
    const res = await route.fetch();
    if (first) {
      first = false;
      await held;
    }
    inflight--;
    await route.fulfill({ response: res });
  });
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' one');
  await waitStatus(p, 'Saving');
  await box.pressSequentially(' two');
  // Hiding the tab asks for a save while the first is out: it waits behind it.
  await hideTab(p);
  await showTab(p);
  await box.pressSequentially(' three');
  await hideTab(p);
  await showTab(p);
  assert.equal((await writes(p)).length, 1, 'the later saves wait for the first');
  release();
  await waitStatus(p, 'Saved', 15000);
  await settled(p);
  assert.equal(most, 1, 'at most one save in flight');
  assert.equal(await textOf(p), 'start one two three');
  assert.equal((await stored(p, note.id)).body, 'start one two three');
  const puts = await writes(p);
  // The first save, then the one queued behind it with everything typed meanwhile.
  assert.deepEqual(puts.map((x) => x.body.body), ['start one', 'start one two three']);
  await p.unroute('**/api/notes/*');
  await t.close();
});

test('a conflict blocks saving until a choice; both choices send or show the right version', async () => {
  const t = await session('pia');
  const p = t.page;
  const note = await makePage(p, 'Clash', 'base');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' mine');
  await waitStatus(p, 'Saved');

  // Another tab changes the page while this one has text unsaved.
  const other = await typeAgainst(t, box, ' more', note.id, { body: 'theirs' });
  const notice = p.locator('.notice', { hasText: MSG_CONFLICT });
  await notice.waitFor();
  await waitStatus(p, 'Not saved');
  await forget(p);
  await box.pressSequentially(' and more');

  // Leaving now saves every editor first, and then asks: by the question, the save has run.
  await p.getByRole('link', { name: 'Home' }).click();
  const ask = p.getByRole('dialog', { name: 'Leave without saving?' });
  await ask.waitFor();
  assert.deepEqual(await writes(p), [], 'nothing is sent while the conflict waits');
  await ask.getByRole('button', { name: 'Stay', exact: true }).click();
  await expectSoon(async () => assert.match(p.url(), new RegExp('#/p/' + note.id + '$')));

  await notice.getByRole('button', { name: 'Keep my version' }).click();
  await waitStatus(p, 'Saved');
  const [kept] = await writes(p);
  assert.equal(kept.body.base, other.updated, 'the base is the other version');
  assert.equal(kept.body.body, 'base mine more and more');
  assert.equal(kept.body.title, undefined, 'the title did not change');
  assert.equal(kept.body.keep, true, 'the server keeps the overwritten text in the history');
  assert.equal((await stored(p, note.id)).body, 'base mine more and more');
  assert.equal(await notice.count(), 0);

  // Again, and this time take the other version.
  await box.focus();
  await box.press('Control+End');
  await typeAgainst(t, box, '!', note.id, { title: 'Clash again', body: 'theirs again' });
  await notice.waitFor();
  await forget(p);
  await notice.getByRole('button', { name: 'Use the other version' }).click();
  await waitStatus(p, 'Saved');
  assert.equal(await p.getByLabel('Page title').inputValue(), 'Clash again');
  assert.equal(await textOf(p), 'theirs again');
  await hideTab(p);
  await settled(p);
  // Taking the other version writes nothing to the page; the text given up goes to its history.
  assert.deepEqual((await writes(p)).map((w) => [w.method, w.url, w.body]),
    [['POST', '/api/notes/' + note.id + '/history', { title: 'Clash', body: 'base mine more and more!' }]]);
  await showTab(p);
  assert.equal((await stored(p, note.id)).body, 'theirs again');

  // A journal day never sends its fixed title, not even after a conflict.
  const day = (await apiFrom(p, 'POST', '/api/daily', { date: '2024-03-04' })).data;
  const dayBox = await openEdit(p, '#/day/2024-03-04');
  await dayBox.pressSequentially('morning');
  await waitStatus(p, 'Saved');
  await typeAgainst(t, dayBox, ' walk', day.id, { body: 'evening' });
  await p.locator('.notice', { hasText: MSG_CONFLICT }).waitFor();
  await forget(p);
  await p.getByRole('button', { name: 'Keep my version' }).click();
  await waitStatus(p, 'Saved');
  const [dayPut] = await writes(p);
  assert.deepEqual(Object.keys(dayPut.body).sort(), ['base', 'base_body', 'base_title', 'body', 'keep']);
  assert.equal(dayPut.body.title, undefined, 'the fixed title is not sent');
  assert.equal((await stored(p, day.id)).body, 'morning walk');
  await t.close();
});

test('the server stopped mid-typing: notice, retry after 5 s, saved once it is back', async () => {
  const t = await session('quinn');
  const p = t.page;
  const note = await makePage(p, 'Offline', 'start');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' a');
  await waitStatus(p, 'Saved');
  await stack.stopTarn();
  try {
    await forget(p);
    await box.pressSequentially(' b');
    const notice = p.locator('.notice', { hasText: MSG_OFFLINE });
    await notice.waitFor();
    await waitStatus(p, 'Not saved');
    await p.waitForFunction(() => window.__writes.length >= 2, null, { timeout: 8000 });
    const [first, second] = await writes(p);
    assert.ok(second.at - first.at >= 4500, 'retried after about 5 s, not at once');

    // Closing the tab now asks first; staying keeps the text.
    const asked = new Promise((resolve) => p.once('dialog', async (d) => {
      resolve(d.type());
      await d.dismiss();
    }));
    await p.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');
    assert.equal(p.isClosed(), false);
    assert.equal(await textOf(p), 'start a b');
  } finally {
    await stack.startTarn();
  }
  await waitStatus(p, 'Saved', 12000);
  assert.equal(await p.locator('.notice:not([hidden])').count(), 0);
  assert.equal((await stored(p, note.id)).body, 'start a b');
  await t.close();
});

test('the session ended mid-typing: notice, no sign-in screen, retry every 4 s, saved after signing in elsewhere', async () => {
  const t = await session('rosa');
  const p = t.page;
  const note = await makePage(p, 'Session', 'start');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' a');
  await waitStatus(p, 'Saved');
  await t.context.clearCookies();
  await forget(p);
  await box.pressSequentially(' b');
  const notice = p.locator('.notice', { hasText: MSG_SESSION });
  await notice.waitFor();
  await waitStatus(p, 'Not saved');
  assert.equal(await p.locator('.shell').count(), 1, 'no sign-in screen');
  assert.equal(await p.getByRole('link', { name: 'Continue with Authentik' }).count(), 0);
  const link = notice.getByRole('link', { name: 'Sign in again' });
  assert.equal(await link.getAttribute('href'), '/auth/login?next=' + encodeURIComponent('#/p/' + note.id));
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.match(await notice.textContent(), /Opens in a new tab\. Come back afterwards and this page saves itself\./);
  await p.waitForFunction(() => window.__writes.length >= 2, null, { timeout: 8000 });
  const [first, second] = await writes(p);
  assert.ok(second.at - first.at >= 3500, 'retried after about 4 s');
  await waitStatus(p, 'Not saved');

  // Sign in again in the tab the link opens; this tab then saves by itself.
  const [other] = await Promise.all([t.context.waitForEvent('page'), link.click()]);
  await other.waitForURL((u) => u.href.startsWith(stack.issuer));
  await other.getByLabel('User name').fill('rosa');
  await other.getByRole('button', { name: 'Sign in' }).click();
  await other.waitForURL((u) => u.href.startsWith(stack.base) && u.hash === '#/p/' + note.id);
  await waitStatus(p, 'Saved', 10000);
  assert.equal(await notice.count(), 0);
  assert.equal((await stored(p, note.id)).body, 'start a b');
  await other.close();
  await t.close();
});

test('navigation and a hidden tab save at once, without waiting for the autosave', async () => {
  const t = await session('sven');
  const p = t.page;
  const note = await makePage(p, 'Flush', 'start');
  // With the page's clock stopped the autosave never fires, so only the flushes can save.
  await p.clock.install();
  await p.reload();
  await p.locator('.shell .sidebar').waitFor();
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' going');
  await p.getByRole('link', { name: 'Home' }).click();
  await p.waitForURL(/#\/$/);
  // The address changes first; the view is left once the save it sends has its reply.
  await until(async () => (await stored(p, note.id)).body === 'start going', 'the save on leaving');

  await openEdit(p, '#/p/' + note.id);
  await forget(p);
  await box.pressSequentially(' hidden');
  await p.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await until(async () => (await stored(p, note.id)).body === 'start going hidden', 'the save');
  assert.equal((await writes(p)).length, 1);
  await t.close();
});

test('unsaved text stays in the browser: offered when the page opens again, restored or discarded; removed at sign-out after asking', async () => {
  const t = await session('ulla');
  let p = t.page;
  const drafts = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('page:')));
  for (const [choice, stays] of [['Restore', 'saved text and more'], ['Discard', 'saved text']]) {
    const note = await makePage(p, choice + ' me', 'saved text');
    // The server goes away; the person types, then closes the tab.
    const box = await openEdit(p, '#/p/' + note.id);
    await stack.stopTarn();
    await box.pressSequentially(' and more');
    await p.locator('.notice', { hasText: MSG_OFFLINE }).waitFor();
    assert.equal((await drafts(p)).length, 1, 'kept once the save failed');
    await closeWhileAway(p);
    await stack.startTarn();

    p = await t.context.newPage();
    await p.goto(stack.base + '/#/p/' + note.id);
    const offer = p.locator('.draft-notice');
    await offer.getByText('Restore unsaved changes from this browser').waitFor();
    assert.equal(await textOf(p), 'saved text', 'nothing is taken without asking');
    await offer.getByRole('button', { name: 'Compare' }).click();
    await expectSoon(async () => assert.deepEqual(await offer.locator('.draft-text').allTextContents(), ['saved text and more', 'saved text']));
    await offer.getByRole('button', { name: choice }).click();
    if (choice === 'Restore') await waitStatus(p, 'Saved');
    await offer.waitFor({ state: 'hidden' });
    assert.equal(await textOf(p), stays, choice);
    assert.equal((await stored(p, note.id)).body, stays, choice);
    assert.deepEqual(await drafts(p), [], choice + ': nothing is left in the browser');
  }

  // A draft left at sign-out: asked first; Stay keeps both, Sign out removes it.
  const note = await makePage(p, 'Left behind', 'saved');
  const box = await openEdit(p, '#/p/' + note.id);
  await stack.stopTarn();
  await box.pressSequentially(' typed');
  await p.locator('.notice', { hasText: MSG_OFFLINE }).waitFor();
  await closeWhileAway(p);
  await stack.startTarn();
  p = await t.context.newPage();
  await p.goto(stack.base + '/#/settings');
  await p.getByRole('button', { name: 'Download all pages' }).waitFor();
  const ask = p.getByRole('dialog', { name: 'Sign out and remove unsaved changes?' });
  for (const answer of ['Stay', 'Sign out']) {
    await p.locator('.main').getByRole('button', { name: 'Sign out', exact: true }).click();
    await ask.waitFor();
    assert.match(await ask.textContent(), /One page has changes that only this browser holds/);
    // Signing out goes through the provider's end-session page and back to Tarn.
    const back = answer === 'Sign out' ? p.waitForResponse((r) => r.url() === stack.base + '/?signin=signedout') : null;
    await ask.getByRole('button', { name: answer, exact: true }).click();
    await ask.waitFor({ state: 'detached' });
    if (back) {
      await back;
      await p.getByRole('status').filter({ hasText: 'You are signed out.' }).waitFor();
    }
    assert.equal((await drafts(p)).length, answer === 'Stay' ? 1 : 0, answer);
  }
  await t.close();
});

test('one leave question at a time: navigations while it is open wait for its answer, and Leave goes to the last', async () => {
  const t = await session('vera');
  const p = t.page;
  const note = await makePage(p, 'Stuck', 'base');
  const box = await openEdit(p, '#/p/' + note.id);
  // A conflict: nothing can be saved until the person chooses.
  await typeAgainst(t, box, ' mine', note.id, { body: 'theirs' });
  await p.locator('.notice', { hasText: MSG_CONFLICT }).waitFor();
  const ask = p.getByRole('dialog', { name: 'Leave without saving?' });
  await p.locator('.sidebar').getByRole('link', { name: 'Journal' }).click();
  await ask.waitFor();
  for (const hash of ['#/trash', '#/pinned']) {
    await p.evaluate((h) => { location.hash = h; }, hash);
    await p.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
    assert.equal(await ask.count(), 1, 'still one question after going to ' + hash);
  }
  await ask.getByRole('button', { name: 'Leave', exact: true }).click();
  await p.waitForFunction(() => document.title === 'Pinned · Tarn');
  assert.equal(await p.getByRole('dialog').count(), 0, 'no question is left over');
  assert.match(p.url(), /#\/pinned$/);
  await t.close();
});

test('Ctrl+S saves at once and says so, instead of the browser saving the page', async () => {
  const t = await session('stig');
  const p = t.page;
  const note = await makePage(p, 'Keys', 'start');
  // With the page's clock stopped the autosave never fires, so only the key can save.
  await p.clock.install();
  await p.reload();
  await p.locator('.shell .sidebar').waitFor();
  const box = await openEdit(p, '#/p/' + note.id);
  await p.evaluate(() => window.addEventListener('keydown', (e) => { window.__kept = e.defaultPrevented; }));
  for (const keys of ['Control+s', 'Meta+s']) {
    await box.pressSequentially(' ' + keys);
    await waitStatus(p, 'Unsaved');
    await p.keyboard.press(keys);
    await waitStatus(p, 'Saved');
    assert.equal(await p.evaluate(() => window.__kept), true, keys + ' is not left to the browser');
    assert.equal((await stored(p, note.id)).body, 'start' + (keys === 'Meta+s' ? ' Control+s Meta+s' : ' Control+s'));
  }
  // Nothing left to save: the status still answers the key.
  await p.evaluate(() => { document.querySelector('.page-actions > [role="status"]').textContent = ''; });
  await p.keyboard.press('Control+s');
  await waitStatus(p, 'Saved');
  await t.close();
});

test('a refused title: a new page is made untitled with its text; later only the text is sent', async () => {
  const t = await session('tomas');
  const p = t.page;
  await makePage(p, 'Taken', 'first');
  await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  await p.goto(stack.base + '/#/new');
  const title = p.getByLabel('Page title');
  await title.fill('taken');
  await p.keyboard.press('Enter'); // into the text
  await p.keyboard.type('my text');
  await p.waitForURL(/#\/p\//, { timeout: 10000 });
  await waitStatus(p, 'Unsaved');
  const err = p.locator('.err[role="alert"]');
  assert.equal(await err.textContent(), MSG_TAKEN);
  const id = decodeURIComponent(p.url().split('#/p/')[1]);
  await until(async () => (await stored(p, id)).body === 'my text', 'the text to be saved');
  assert.equal((await stored(p, id)).title, '');
  assert.equal(await title.inputValue(), 'taken', 'the field keeps the refused title');

  // More text goes without the refused title.
  await forget(p);
  await p.keyboard.type(' again');
  await p.waitForFunction(() => window.__writes.length === 1);
  await settled(p);
  const [put] = await writes(p);
  assert.equal(put.body.title, undefined);
  assert.equal(put.body.body, 'my text again');
  assert.equal(await err.isVisible(), true, 'the error stays until the title changes');

  // Changing the title sends it and clears the error.
  await title.fill('Taken too');
  await waitStatus(p, 'Saved');
  assert.equal(await err.isVisible(), false);
  assert.equal((await stored(p, id)).title, 'Taken too');

  // The same on an existing page: after the refusal, a text change sends the text alone.
  await title.fill('Taken');
  await err.waitFor();
  await forget(p);
  await p.locator('.live-line').first().click(); // edits that line, the caret at its end
  await p.keyboard.type('!');
  await waitStatus(p, 'Unsaved');
  await p.waitForFunction(() => window.__writes.length === 1);
  await settled(p);
  const [textOnly] = await writes(p);
  assert.deepEqual(Object.keys(textOnly.body).sort(), ['base', 'base_body', 'base_title', 'body']);
  assert.equal((await stored(p, id)).title, 'Taken too');
  await t.close();
});
