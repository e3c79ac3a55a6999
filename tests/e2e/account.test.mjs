// The person's own things in a real browser against the real server: the notebook's use against
// its limits and the notice about damaged page files, signing out here or everywhere, what this
// browser keeps for one person and never shows the next, and links from elsewhere that would
// make pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, signIn, apiFrom, makePage } from './harness.mjs';

const { stack, fresh } = useStack({ user: 'owner' });

// Answers GET /api/usage with the given reply for the rest of the page's life.
function usageReply(p, reply) {
  return p.route('**/api/usage', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(reply),
  }));
}

test('the settings show use against the limits; damaged files are told in the settings and on Home', async () => {
  const t = await fresh();
  const p = t.page;
  const limits = { max_pages: 200000, max_bytes: 2147483648 };
  // Expected texts worked out by hand: 251,658 bytes are 245.8 KB (246 once past ten), 5 MB
  // and 300 KB are 5,427,200 bytes (5.2 MB).
  // The attachments' row shows only when the server tells about them.
  const cases = [
    [{ pages: 12, bytes: 251658, damaged: 0 }, '12 of 200,000', '246 KB of 2 GB', null],
    [{ pages: 1, bytes: 5427200, damaged: 1, files: 1, file_bytes: 900 }, '1 of 200,000', '5.2 MB of 2 GB',
      '1 page could not be opened; its file is kept aside', '1 file, 900 bytes'],
    [{ pages: 200000, bytes: 900, damaged: 3, files: 3, file_bytes: 251658 }, '200,000 of 200,000', '900 bytes of 2 GB',
      '3 pages could not be opened; their files are kept aside', '3 files, 246 KB'],
    // What takes the room, when the server tells it.
    [{ pages: 3, bytes: 3148800, damaged: 0, files: 2, file_bytes: 3145728, page_bytes: 1024, version_bytes: 2048,
      trash_bytes: 0 }, '3 of 200,000', '3 MB of 2 GB', null, '2 files, 3 MB',
    'pages 1 KB \u00b7 versions 2 KB \u00b7 files 3 MB \u00b7 trash 0 bytes'],
  ];
  for (const [reply, pages, space, notice, files, parts] of cases) {
    await p.unrouteAll();
    await usageReply(p, { ...reply, ...limits });
    await p.goto(stack.base + '/#/settings');
    await p.reload();
    const rows = p.locator('.main .use-row');
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('.use-head').allTextContents(),
      ['Pages' + pages, 'Space' + space, ...(parts ? ['Space used by' + parts] : []), ...(files ? ['Files' + files] : [])]);
    const meter = p.getByRole('meter', { name: 'Pages: ' + pages });
    assert.equal(await meter.getAttribute('max'), '200000');
    assert.equal(await meter.getAttribute('value'), String(reply.pages));
    const shown = p.locator('.main .notice.damaged');
    assert.deepEqual(await shown.allTextContents(), notice ? [notice] : [], 'settings, ' + JSON.stringify(reply));

    await p.locator('.sidebar').getByRole('link', { name: 'Home' }).click();
    await p.getByLabel('New note').waitFor();
    if (notice) await shown.waitFor();
    else await p.getByText('Nothing here yet').waitFor();
    assert.deepEqual(await shown.allTextContents(), notice ? [notice] : [], 'Home, ' + JSON.stringify(reply));
  }

  // A server that does not tell (404) shows neither the rows nor a notice.
  await p.unrouteAll();
  await p.route('**/api/usage', (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' }));
  await p.goto(stack.base + '/#/settings');
  const usage = p.waitForResponse((r) => r.url().endsWith('/api/usage'));
  await p.reload();
  await usage;
  await p.getByRole('button', { name: 'Download all pages' }).waitFor();
  await p.waitForFunction(() => !document.querySelector('.main .use'));
  assert.equal(await p.locator('.main .notice').count(), 0);
  await t.close();
});

test('sign out sends no body; Sign out everywhere asks, then sends everywhere; both forget the draft', async () => {
  for (const [button, where, body] of [
    ['Sign out', '.sidebar', null],
    ['Sign out', '.main', null],
    ['Sign out everywhere', '.main', '{"everywhere":true}'],
  ]) {
    const t = await fresh();
    const p = t.page;
    const outs = [];
    p.on('request', (req) => {
      if (req.url().endsWith('/api/logout')) outs.push(req.postData());
    });
    await p.getByLabel('New note').fill('half a thought of ' + t.user);
    await p.goto(stack.base + '/#/settings');
    await p.getByRole('button', { name: 'Download all pages' }).waitFor();
    await p.locator(where).getByRole('button', { name: button, exact: true }).click();
    if (button === 'Sign out everywhere') {
      const ask = p.getByRole('dialog', { name: 'Sign out everywhere?' });
      await ask.getByRole('button', { name: 'Cancel' }).click();
      await expectSoon(async () => assert.equal(await p.locator('.shell').count(), 1, 'Cancel keeps the person signed in'));
      await p.getByRole('button', { name: button, exact: true }).click();
      await ask.getByRole('button', { name: 'Sign out everywhere' }).click();
    }
    await p.getByRole('link', { name: 'Continue with Authentik' }).waitFor();
    assert.deepEqual(outs, [body], button + ' in ' + where);
    const kept = await p.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('draft')));
    assert.deepEqual(kept, [], 'no draft is left behind');
    await t.close();
  }
});

test('a quick-note draft belongs to its person: the next person on the browser never sees it', async () => {
  const t = await fresh();
  const p = t.page;
  await p.getByLabel('New note').fill('for my eyes only');
  // The session ends without signing out (it ran out), and someone else signs in here.
  await t.context.clearCookies();
  await signIn(p, stack, 'someone-else');
  await expectSoon(async () => assert.equal(await p.getByLabel('New note').inputValue(), ''));
  await p.getByLabel('New note').fill('theirs');
  await t.context.clearCookies();
  await signIn(p, stack, t.user);
  await expectSoon(async () => assert.equal(await p.getByLabel('New note').inputValue(), 'for my eyes only', 'the draft waits for its person'));
  // A draft kept under no name, as older versions kept it, is shown to nobody.
  await p.evaluate(() => localStorage.setItem('draft', 'whose?'));
  await t.context.clearCookies();
  await signIn(p, stack, 'a-third');
  await expectSoon(async () => assert.equal(await p.getByLabel('New note').inputValue(), ''));
  assert.equal(await p.evaluate(() => localStorage.getItem('draft')), null);
  await t.close();
});

test('a link from elsewhere asks before making a page; an existing page opens at once', async () => {
  const t = await fresh();
  const p = t.page;
  const user = t.user;
  await makePage(p, 'Known', 'here');
  const total = async () => (await apiFrom(p, 'GET', '/api/notes')).data.total;

  // Opened from another site (here: the sign-in provider sends the person on to the address).
  await t.context.clearCookies();
  await signIn(p, stack, user, { path: '/#/link/' + encodeURIComponent('Planted page') });
  const ask = p.getByRole('dialog', { name: 'Make a new page?' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /There is no page called "Planted page" yet\. Make it now\?/);
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await p.waitForURL((u) => u.hash === '#/');
  await expectSoon(async () => assert.equal(await total(), 1, 'nothing was made'));

  // Typed or pasted into the address bar: the same question; this time the page is made.
  for (const [title, make, after] of [['Planted page', false, 1], ['Wanted page', true, 2]]) {
    await p.goto(stack.base + '/#/link/' + encodeURIComponent(title));
    await ask.waitFor();
    await ask.getByRole('button', { name: make ? 'Make page' : 'Cancel' }).click();
    if (make) await p.waitForURL((u) => u.hash.startsWith('#/p/'));
    else await p.waitForURL((u) => u.hash === '#/');
    assert.equal(await total(), after, title);
  }

  // A page that exists opens without a question.
  await p.goto(stack.base + '/#/link/known');
  await p.waitForFunction(() => document.title === 'Known · Tarn');
  assert.equal(await ask.count(), 0);
  const known = new URL(p.url()).hash;
  assert.match(known, /^#\/p\//);

  // From Tarn's own quick find, no question. The address goes to the new page's own once the
  // request that makes it has its reply (it is on Known's page before, also under #/p/).
  await p.keyboard.press('Control+k');
  await p.getByRole('combobox', { name: 'Search pages' }).fill('Made here');
  await p.getByRole('option', { name: /Create "Made here"/ }).click();
  await p.waitForURL((u) => u.hash.startsWith('#/p/') && u.hash !== known);
  await p.waitForFunction(() => document.querySelector('.title-input')?.value === 'Made here');
  assert.equal(await ask.count(), 0);
  assert.equal(await total(), 3);
  await t.close();
});
