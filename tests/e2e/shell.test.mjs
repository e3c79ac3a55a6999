// The shell in a real browser against the real server: sign-in screen, signed-out hook,
// sidebar and tree, drawer, shortcuts, themes, storage switched off, accessibility, the
// screenshots of the shell and the start-up measurement.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, signIn, shot, axeCheck, apiFrom, makePage } from './harness.mjs';

const SIGNIN_MESSAGES = {
  denied: 'This account is not allowed to open this notebook. Ask whoever runs Tarn to add you.',
  failed: 'Signing in did not finish. Please try again.',
  expired: 'That sign-in took too long. Please try again.',
  unavailable: 'Tarn could not reach Authentik. Try again in a moment.',
};
const LIGHT_BG = 'rgb(246, 245, 243)';
const DARK_BG = 'rgb(19, 19, 18)';

let ids; // the pages made for alice
const { stack, open } = useStack({
  async setup() {
    // alice's notebook: a small tree, a pin, a tag, a journal day and a page in the trash.
    const t = await open();
    await signIn(t.page, stack, 'alice');
    const alpha = await makePage(t.page, 'Alpha', 'About #work things.');
    const beta = await makePage(t.page, 'Beta', 'Inside alpha.', alpha.id);
    const gamma = await makePage(t.page, 'Gamma', 'Inside beta.', beta.id);
    const pinned = await makePage(t.page, 'Pinned one', 'Keep close.');
    await apiFrom(t.page, 'PUT', '/api/notes/' + pinned.id, { pinned: true });
    const gone = await makePage(t.page, 'Zed gone', 'Deleted.');
    await apiFrom(t.page, 'DELETE', '/api/notes/' + gone.id);
    const day = await apiFrom(t.page, 'POST', '/api/daily', { date: '2024-01-02' });
    await apiFrom(t.page, 'PUT', '/api/notes/' + day.data.id, { body: 'A day of writing.' });
    ids = { alpha: alpha.id, beta: beta.id, gamma: gamma.id, pinned: pinned.id };
    await t.close();
  },
});

// Gives the background colour of the page body.
const bodyBg = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

// Gives the visible names of the tree rows, in order.
const treeNames = (page) => page.locator('.tree .tree-link .label').allTextContents();

test('the sign-in screen tells each reason and carries the fragment as next', async () => {
  for (const scheme of ['light', 'dark']) {
    const t = await open({ colorScheme: scheme });
    const p = t.page;
    for (const [reason, message] of Object.entries(SIGNIN_MESSAGES)) {
      await p.goto(stack.base + '/?signin=' + reason + '#/p/abc');
      await p.getByRole('heading', { name: 'Your private notebook' }).waitFor();
      assert.equal((await p.getByRole('alert').textContent()).trim(), message, reason);
      assert.equal(p.url(), stack.base + '/#/p/abc', 'the query leaves the address bar');
      assert.equal(await p.getByRole('link', { name: 'Continue with Authentik' }).getAttribute('href'),
        '/auth/login?next=' + encodeURIComponent('#/p/abc'));
      assert.equal(await p.title(), 'Sign in · Tarn');
    }
    await p.goto(stack.base + '/?signin=other#/');
    await p.getByRole('heading', { name: 'Your private notebook' }).waitFor();
    assert.equal(await p.getByRole('alert').count(), 0, 'an unknown reason shows no notice');
    assert.equal(await p.getByRole('link', { name: 'Continue with Authentik' }).getAttribute('href'), '/auth/login');
    await p.goto(stack.base + '/');
    await p.getByRole('heading', { name: 'Your private notebook' }).waitFor();
    assert.equal(await p.getByRole('link', { name: 'Continue with Authentik' }).getAttribute('href'), '/auth/login');
    await axeCheck(p, 'the sign-in screen (' + scheme + ')');
    await shot(p, 'signin-' + scheme + '-1280');
    await t.close();
  }
});

test('signing in returns to the fragment, and a 401 shows the sign-in screen', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'alice', { path: '/#/journal' });
  await p.waitForURL(/#\/journal$/);
  await expectSoon(async () => assert.equal(await p.locator('.navitem.on .label').allTextContents().then((a) => a.join()), 'Journal'));
  // The session ends elsewhere; the next call the client makes meets a 401.
  await t.context.clearCookies();
  await p.locator('.sidebar').getByRole('link', { name: 'Trash' }).click();
  await p.getByRole('heading', { name: 'Your private notebook' }).waitFor();
  assert.equal(await p.locator('.shell').count(), 0);
  assert.equal(await p.locator('.toast').count(), 0, 'a 401 is never a toast');
  await t.close();
});

test('the sidebar lists the items, pins, tags and counts in order', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'alice');
  await expectSoon(async () => {
    const items = await p.evaluate(() => [...document.querySelectorAll('.nav > *')].map((el) => {
      if (el.classList.contains('tree')) return 'tree';
      if (el.classList.contains('tagtree')) {
        return [...el.querySelectorAll('.label')].map((l) => l.textContent + ' ' + l.nextElementSibling.textContent).join();
      }
      const label = el.querySelector('.label');
      const count = el.querySelector('.count');
      return (label ? label.textContent : el.textContent) + (count ? ' ' + count.textContent : '');
    }));
    assert.deepEqual(items, ['Search', 'Home', 'Today', 'Journal 1', 'Pinned', 'Pinned one', 'Pages',
      'tree', 'Tags', 'work 1', 'Other', 'Trash 1']);
  });
  assert.deepEqual(await treeNames(p), ['Alpha', 'Pinned one']);
  assert.equal(await p.locator('.navitem.on').count(), 1);
  assert.equal(await p.locator('.navitem.on').getAttribute('aria-current'), 'page');
  assert.equal(await p.locator('.navitem.on .label').textContent(), 'Home');
  assert.equal(await p.title(), 'Home · Tarn');

  await p.locator('.sidebar').getByRole('link', { name: 'Settings' }).click();
  await p.waitForURL(/#\/settings$/);
  await expectSoon(async () => assert.equal(await p.locator('.navitem.on .label').textContent(), 'Settings'));
  await p.locator('.sidebar').getByRole('link', { name: 'Home' }).click();
  await p.waitForURL(/#\/$/);
  await expectSoon(async () => assert.deepEqual(await p.locator('.navitem.on .label').allTextContents(), ['Home'], 'only Home is current'));

  await p.locator('.sidebar').getByRole('link', { name: 'work' }).click();
  await p.waitForURL(/#\/tag\/work$/);
  await expectSoon(async () => assert.deepEqual(await p.locator('.navitem.on .label').allTextContents(), ['work']));
  assert.equal(await p.title(), '#work · Tarn');

  await p.locator('.sidebar').getByRole('link', { name: 'Today' }).click();
  await p.waitForURL(/#\/day\/\d{4}-\d{2}-\d{2}$/);
  await expectSoon(async () => assert.deepEqual(await p.locator('.navitem.on .label').allTextContents(), ['Today']));
  await p.goto(stack.base + '/#/day/2024-01-02');
  await p.locator('.navitem.on').first().waitFor();
  assert.deepEqual(await p.locator('.navitem.on .label').allTextContents(), ['Journal'], 'another day marks Journal');
  await t.close();
});

test('the tree remembers what is open and opens the ancestors of the shown page', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'alice');
  const expand = p.getByRole('button', { name: 'Expand Alpha' });
  await expectSoon(async () => assert.equal(await expand.getAttribute('aria-expanded'), 'false'));
  await expand.click();
  await expectSoon(async () => assert.deepEqual(await treeNames(p), ['Alpha', 'Beta', 'Pinned one']));
  assert.equal(await p.getByRole('button', { name: 'Collapse Alpha' }).getAttribute('aria-expanded'), 'true');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('open'))), [ids.alpha]);
  await p.reload();
  await p.locator('.tree').waitFor();
  assert.deepEqual(await treeNames(p), ['Alpha', 'Beta', 'Pinned one'], 'remembered across a reload');
  await p.getByRole('button', { name: 'Collapse Alpha' }).click();
  await expectSoon(async () => assert.deepEqual(await treeNames(p), ['Alpha', 'Pinned one']));
  // From the keyboard the twist keeps the focus across the rebuild.
  await p.getByRole('button', { name: 'Expand Alpha' }).focus();
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Collapse Alpha'));
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.deepEqual(await treeNames(p), ['Alpha', 'Pinned one']));

  await p.goto(stack.base + '/#/p/' + ids.gamma);
  await p.locator('.tree-link[aria-current="page"]').waitFor();
  assert.deepEqual(await treeNames(p), ['Alpha', 'Beta', 'Gamma', 'Pinned one']);
  assert.equal(await p.locator('.tree-link[aria-current="page"] .label').textContent(), 'Gamma');
  // An ancestor of the shown page stays open whatever its stored state.
  await p.getByRole('button', { name: 'Collapse Alpha' }).click();
  await expectSoon(async () => assert.deepEqual(await treeNames(p), ['Alpha', 'Beta', 'Gamma', 'Pinned one']));
  assert.deepEqual(await p.locator('.treerow').evaluateAll((rows) => rows.map((r) => r.className)),
    ['treerow d0', 'treerow d1', 'treerow d2', 'treerow d0']);

  // The "+" of a row starts a page inside it.
  await p.getByRole('button', { name: 'Add a subpage to Beta' }).click();
  await p.waitForURL(new RegExp('#/new/' + ids.beta + '$'));
  await t.close();
});

test('an empty notebook shows the tree hint and no zero counts', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'bob');
  await expectSoon(async () => assert.equal(await p.locator('.navhint').textContent(), 'Pages you title show up here. Use + to make one.'));
  assert.equal(await p.locator('.navitem .count').count(), 0);
  assert.equal(await p.locator('.navsec', { hasText: 'Pinned' }).count(), 0);
  assert.equal(await p.locator('.navsec', { hasText: 'Tags' }).count(), 0);
  await t.close();
});

test('routes: their views and titles, odd arguments, and a start that fails', async () => {
  const t = await open({ allow: [/status of (400|404|500)/] });
  const p = t.page;
  await signIn(p, stack, 'frank');
  const titled = async (hash, title) => {
    await p.goto(stack.base + '/' + hash);
    await p.waitForFunction((want) => document.title === want, title);
  };
  await titled('#/tag/a%2Fb', '#a/b · Tarn');
  await titled('#/tag/a/b', '#a/b · Tarn');
  await titled('#/journal', 'Journal · Tarn');
  await titled('#/pinned', 'Pinned · Tarn');
  await titled('#/trash', 'Trash · Tarn');
  await titled('#/settings', 'Settings · Tarn');
  await titled('#/nowhere', 'Home · Tarn');
  await titled('#/day/tomorrow', 'Home · Tarn');
  // A date-shaped day goes to the server, which refuses it.
  await p.goto(stack.base + '/#/day/2024-13-45');
  await p.locator('.toast-error', { hasText: 'The date must look like 2026-10-31' }).waitFor();
  // An argument that does not decode is asked for as typed.
  const asked = p.waitForRequest((req) => req.url().includes('/api/notes/'));
  await p.goto(stack.base + '/#/p/%E0%A4');
  await expectSoon(async () => assert.equal(new URL((await asked).url()).pathname, '/api/notes/%25E0%25A4'));
  // Today becomes the day's own address, without a history entry of its own.
  await p.goto(stack.base + '/#/journal');
  await p.locator('.sidebar').getByRole('link', { name: 'Today' }).click();
  await p.waitForURL(/#\/day\/\d{4}-\d{2}-\d{2}$/);
  await p.goBack();
  await p.waitForURL(/#\/journal$/);

  // Two quick changes while an editor is saving: only the second route shows.
  await p.goto(stack.base + '/#/new');
  await p.getByLabel('Page title').fill('Quick change');
  await p.evaluate(() => {
    location.hash = '#/pinned';
    location.hash = '#/trash';
  });
  await p.waitForFunction(() => document.title === 'Trash · Tarn');
  // Once every reply is handled, the navigation that gave way has ended too.
  await p.waitForFunction(async () => (await import('/core/api.js')).callsInFlight() === 0);
  assert.equal(await p.title(), 'Trash · Tarn');
  assert.match(p.url(), /#\/trash$/);
  assert.equal(await p.locator('#view > *').count(), 1);
  await t.close();

  // A start that fails for another reason than the session offers to try again.
  const f = await open({ allow: [/status of 500/] });
  await signIn(f.page, stack, 'alice');
  await f.page.route('**/api/me', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"","error":"could not open the notebook"}' }));
  await f.page.reload();
  await f.page.getByRole('alert').filter({ hasText: 'Could not open the notebook' }).waitFor();
  await f.page.unrouteAll();
  await f.page.getByRole('button', { name: 'Try again' }).click();
  await f.page.locator('.shell #view').waitFor({ state: 'attached' });
  await f.close();
});

test('touch screens get larger targets and visible "+" buttons; reduced motion stills everything', async () => {
  const t = await open({ hasTouch: true, reducedMotion: 'reduce' });
  const p = t.page;
  await signIn(p, stack, 'alice');
  // The tree's rows come with the page list, after the shell.
  await p.locator('.treerow .sub-add').first().waitFor({ state: 'attached' });
  const r = await p.evaluate(async () => {
    const { skeleton } = await import('/core/toolkit.js');
    const plus = document.querySelector('.treerow .sub-add');
    const item = document.querySelector('.navitem');
    const twist = document.querySelector('.twist .icon');
    const bar = document.body.appendChild(skeleton()).querySelector('.skeleton');
    return {
      plus: getComputedStyle(plus).opacity,
      item: item.getBoundingClientRect().height,
      kbd: getComputedStyle(document.querySelector('.navitem.find kbd')).display,
      shimmer: getComputedStyle(bar).animationName,
      turn: getComputedStyle(twist).transitionDuration,
    };
  });
  assert.equal(r.plus, '1');
  assert.ok(r.item >= 44, 'navigation items are 44 px high, not ' + r.item);
  assert.equal(r.kbd, 'none');
  assert.equal(r.shimmer, 'none');
  assert.equal(r.turn, '0s');
  await t.close();
});

test('the sidebar is a drawer at 860 px and fixed at 861 px', async () => {
  const narrow = await open({ width: 860 });
  const p = narrow.page;
  await signIn(p, stack, 'alice');
  await expectSoon(async () => assert.equal(await p.locator('.topbar').isVisible(), true));
  assert.equal(await p.locator('.sidebar').isVisible(), false);
  const menu = p.getByRole('button', { name: 'Open menu' });
  await menu.click();
  await expectSoon(async () => assert.equal(await p.locator('.sidebar').isVisible(), true));
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close menu');
  await p.keyboard.press('Escape');
  await expectSoon(async () => assert.equal(await p.locator('.sidebar').isVisible(), false));
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Open menu');
  await menu.click();
  await p.mouse.click(840, 400); // on the backdrop, beside the drawer
  await expectSoon(async () => assert.equal(await p.locator('.sidebar').isVisible(), false));
  await menu.click();
  await p.locator('.sidebar').getByRole('link', { name: 'Trash' }).click();
  await p.waitForURL(/#\/trash$/);
  await expectSoon(async () => assert.equal(await p.locator('.sidebar').isVisible(), false, 'a navigation item closes the drawer'));
  await menu.click();
  await p.getByRole('button', { name: 'Expand Alpha' }).click();
  await expectSoon(async () => assert.equal(await p.locator('.sidebar').isVisible(), true, 'a twist leaves the drawer open'));

  // The drawer covers the page: the keyboard stays in it, past its last control and before its
  // first, as it would in a dialog, until it is closed.
  const inDrawer = () => p.evaluate(() => document.querySelector('.sidebar').contains(document.activeElement));
  await p.getByRole('button', { name: 'Sign out' }).focus();
  for (let i = 0; i < 3; i++) {
    await p.keyboard.press('Tab');
    await expectSoon(async () => assert.equal(await inDrawer(), true, 'Tab ' + (i + 1) + ' past the drawer\'s last control stays in it'));
  }
  await p.getByRole('button', { name: 'Close menu' }).focus();
  await p.keyboard.press('Shift+Tab');
  await expectSoon(async () => assert.equal(await inDrawer(), true, 'Shift+Tab before its first control stays in it'));
  await p.keyboard.press('Escape');
  await expectSoon(async () => assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Open menu'));
  await p.keyboard.press('Tab');
  await expectSoon(async () => assert.equal(await inDrawer(), false, 'a closed drawer lets the keyboard into the page'));
  assert.equal(await p.evaluate(() => !!document.activeElement.closest('.content')), true);
  // A window made wide while the drawer is open shows the sidebar beside a page that works.
  await menu.click();
  await p.setViewportSize({ width: 1280, height: 800 });
  await p.waitForFunction(() => !document.querySelector('.content').inert);
  await p.locator('.content').getByRole('button').first().focus();
  await expectSoon(async () => assert.equal(await p.evaluate(() => !!document.activeElement.closest('.content')), true));
  await narrow.close();

  const wide = await open({ width: 861 });
  await signIn(wide.page, stack, 'alice');
  await expectSoon(async () => assert.equal(await wide.page.locator('.topbar').isVisible(), false));
  assert.equal(await wide.page.locator('.sidebar').isVisible(), true);
  assert.equal(await wide.page.getByRole('button', { name: 'Close menu' }).isVisible(), false);
  await wide.close();
});

test('the document-wide shortcuts', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'alice');
  const dialog = p.getByRole('dialog');
  await p.keyboard.press('/');
  await dialog.waitFor();
  assert.equal(await dialog.count(), 1);
  await p.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await p.keyboard.press('Control+k');
  await dialog.waitFor();
  await p.keyboard.press('Control+k');
  await expectSoon(async () => assert.equal(await dialog.count(), 1, 'a second Ctrl+K opens no second dialog'));
  await p.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  await p.keyboard.press('c');
  await p.waitForURL(/#\/new$/);
  await p.goto(stack.base + '/#/journal');
  await p.locator('.navitem.on').first().waitFor();
  await p.evaluate(() => document.activeElement && document.activeElement.blur());
  await p.keyboard.press('n');
  await p.waitForURL(/#\/$/);
  await p.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-label') === 'New note');
  // Inside a text field the single keys are text.
  await p.keyboard.type('/cn');
  await expectSoon(async () => assert.equal(await dialog.count(), 0));
  assert.equal(await p.getByLabel('New note').inputValue(), '/cn');
  assert.match(p.url(), /#\/$/);
  await p.getByLabel('New note').fill('');
  await t.close();
});

test('themes follow the system unless one is chosen, and work with storage switched off', async () => {
  // Nothing stored: the system decides, live.
  const t = await open({ colorScheme: 'dark' });
  const p = t.page;
  await signIn(p, stack, 'alice');
  await expectSoon(async () => assert.equal(await bodyBg(p), DARK_BG));
  const theme = () => p.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await theme(), 'dark', 'the theme is always named on the page');
  await p.emulateMedia({ colorScheme: 'light' });
  // The page hears of the system's change as an event of its own.
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await bodyBg(p), LIGHT_BG);
  await p.emulateMedia({ colorScheme: 'dark' });
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await p.getByRole('button', { name: 'Switch theme' }).click();
  await expectSoon(async () => assert.equal(await p.evaluate(() => localStorage.getItem('theme')), 'light'));
  assert.equal(await bodyBg(p), LIGHT_BG);
  // "light" chosen on a dark system stays after a reload.
  await p.waitForFunction(async () => (await (await fetch('/api/preferences')).json()).theme === 'light');
  await p.reload();
  await p.locator('.shell').waitFor();
  assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await bodyBg(p), LIGHT_BG);
  // The other tests photograph alice's notebook in the system's theme.
  await apiFrom(p, 'PUT', '/api/preferences', { theme: 'system' });
  await t.close();

  const off = await open({ colorScheme: 'light', noStorage: true });
  const q = off.page;
  await signIn(q, stack, 'alice');
  await q.getByRole('button', { name: 'Switch theme' }).click();
  await expectSoon(async () => assert.equal(await bodyBg(q), DARK_BG, 'the switch works for the life of the page'));
  await q.getByRole('button', { name: 'Expand Alpha' }).click();
  await expectSoon(async () => assert.deepEqual(await treeNames(q), ['Alpha', 'Beta', 'Pinned one']));
  await q.locator('.sidebar').getByRole('link', { name: 'Journal' }).click();
  await q.waitForURL(/#\/journal$/);
  await expectSoon(async () => assert.deepEqual(await treeNames(q), ['Alpha', 'Beta', 'Pinned one'], 'kept in memory meanwhile'));
  await q.getByRole('button', { name: 'Collapse Alpha' }).click();
  await expectSoon(async () => assert.deepEqual(await treeNames(q), ['Alpha', 'Pinned one']));
  await q.getByRole('button', { name: 'Expand Alpha' }).click();
  await q.reload();
  await q.locator('.tree').waitFor();
  assert.deepEqual(await treeNames(q), ['Alpha', 'Pinned one'], 'nothing is remembered');
  assert.equal(await bodyBg(q), DARK_BG, 'the theme is the person\'s, kept by the server');
  await apiFrom(q, 'PUT', '/api/preferences', { theme: 'system' });
  await off.close();
});

test('the shell passes the accessibility scan and is photographed in both themes and widths', async () => {
  for (const scheme of ['light', 'dark']) {
    for (const width of [1280, 390]) {
      const t = await open({ colorScheme: scheme, width, height: width > 600 ? 800 : 844 });
      const p = t.page;
      await signIn(p, stack, 'alice');
      await p.locator('.main .page-h, .main .empty, .main .note').first().waitFor();
      if (width > 600) {
        await p.getByRole('button', { name: 'Expand Alpha' }).click();
        await p.getByRole('button', { name: 'Collapse Alpha' }).waitFor();
      }
      await axeCheck(p, `the shell (${scheme}, ${width} px)`);
      await shot(p, `shell-${scheme}-${width}`);
      if (width < 600) {
        await p.getByRole('button', { name: 'Open menu' }).click();
        await p.locator('.sidebar').waitFor();
        await axeCheck(p, `the drawer (${scheme})`);
        await shot(p, `drawer-${scheme}-${width}`);
      }
      await t.close();
    }
  }
});

test('start-up: only the client files and three API calls before the shell', async () => {
  const t = await open();
  const p = t.page;
  await signIn(p, stack, 'alice');
  await p.reload();
  await p.locator('.shell').waitFor();
  const m = await p.evaluate(() => {
    const mark = performance.getEntriesByName('tarn-shell')[0];
    const before = performance.getEntriesByType('resource').filter((r) => r.startTime < mark.startTime);
    return { shellMs: mark.startTime, requests: before.map((r) => new URL(r.name).pathname).sort() };
  });
  const files = ['/core/api.js', '/core/save.js', '/core/scheme.js', '/core/theme.js',
    '/core/toolkit.js', '/main.js', '/nav/leave.js', '/nav/router.js', '/nav/signin.js',
    '/state/events.js', '/state/files.js', '/state/offline.js', '/state/pages.js', '/state/prefs.js',
    '/state/state.js', '/style.css', '/text/caret.js', '/text/files.js', '/text/inline.js',
    '/text/markdown.js', '/views/device.js', '/views/feeds.js', '/views/find.js', '/views/page.js',
    '/views/settings.js', '/views/shell.js'];
  assert.deepEqual(m.requests, ['/api/me', '/api/pages', '/api/preferences', ...files]);
  let bytes = 0;
  for (const f of ['/', ...files]) {
    bytes += (await (await fetch(stack.base + f)).arrayBuffer()).byteLength;
  }
  console.log(`client: ${(bytes / 1024).toFixed(1)} KB in ${files.length + 1} files; shell shown ${m.shellMs.toFixed(0)} ms after navigation start`);
  assert.ok(bytes < 256 * 1024, `the client is ${bytes} bytes, over its 256 KB budget`);
  await t.close();
});
