// Preferences in the browser: chosen in Settings, kept for the person on the server, and in
// force in a second browser context (theme before the client runs, the start page, the mode
// pages open in, the week's first day); the theme back to following the system.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, signIn, apiFrom, makePage, axeCheck, shot } from './harness.mjs';

const LIGHT_BG = 'rgb(246, 245, 243)';
const DARK_BG = 'rgb(19, 19, 18)';

const { stack, open } = useStack();

const theme = (p) => p.evaluate(() => document.documentElement.dataset.theme);
const bodyBg = (p) => p.evaluate(() => getComputedStyle(document.body).backgroundColor);
const serverPrefs = async (p) => (await apiFrom(p, 'GET', '/api/preferences')).data;
const today = (p) => p.evaluate(async () => (await import('/core/toolkit.js')).isoDay(new Date()));

// Opens Settings and gives its Preferences card.
async function preferencesCard(p) {
  await p.goto(stack.base + '/#/settings');
  const card = p.locator('section.card', { has: p.getByRole('heading', { name: 'Preferences' }) });
  await card.waitFor();
  return card;
}

// Picks a choice in the card and waits for it to be saved.
async function choose(card, group, label) {
  const said = card.locator('.pref-said');
  await card.getByRole('group', { name: group }).getByText(label, { exact: true }).click();
  await said.filter({ hasText: /^Saved$/ }).waitFor();
}

test('preferences chosen in Settings follow the person to another browser and take effect there', async () => {
  const a = await open({ colorScheme: 'light' });
  await signIn(a.page, stack, 'mara');
  const note = await makePage(a.page, 'Groceries', 'milk and bread');
  const card = await preferencesCard(a.page);
  const checked = (group) => card.getByRole('group', { name: group }).locator('input:checked').evaluate((i) => i.value);
  assert.equal(await checked('Theme'), 'system', 'a person who never chose follows the system');
  assert.equal(await checked('Pages open in'), 'live');
  assert.equal(await checked('Start page'), 'home');
  assert.equal(await card.getByLabel('Weeks start on').inputValue(), '1');
  assert.equal(await checked('One line end in a paragraph'), 'false');

  await choose(card, 'Theme', 'Dark');
  assert.equal(await theme(a.page), 'dark');
  await choose(card, 'Pages open in', 'Edit');
  await choose(card, 'Start page', 'Today');
  await choose(card, 'One line end in a paragraph', 'Is a space');
  await card.getByLabel('Weeks start on').selectOption({ label: 'Sunday' });
  await card.locator('.pref-said', { hasText: /^Saved$/ }).waitFor();
  // The page titles are saved when the field is left, trimmed.
  await card.getByLabel('Journal template').fill('  Day plan ');
  await card.getByLabel('Templates page').fill('Patterns');
  await card.getByLabel('Journal template').focus();
  await expectSoon(async () => assert.deepEqual(await serverPrefs(a.page), {
    theme: 'dark', new_page_mode: 'edit', start_page: 'today', week_start: 0, strict_line_breaks: true,
    templates_page: 'Patterns', journal_template: 'Day plan',
  }));
  await axeCheck(a.page, 'the preferences (dark)');
  await shot(a.page, 'settings-preferences-dark-1280');
  // The keyboard reaches every choice: the arrows move within a group and save at once.
  await card.getByRole('radio', { name: 'Today' }).focus();
  await a.page.keyboard.press('ArrowLeft');
  await card.locator('.pref-said', { hasText: /^Saved$/ }).waitFor();
  assert.equal((await serverPrefs(a.page)).start_page, 'home');
  await choose(card, 'Start page', 'Today');
  await a.close();

  // Another browser, the same person: nothing of this browser's copy is there yet.
  const b = await open({ colorScheme: 'light' });
  const p = b.page;
  await signIn(p, stack, 'mara');
  const day = await today(p);
  await p.waitForFunction((h) => location.hash === h, '#/day/' + day);
  await p.locator('.day-title').waitFor();
  assert.equal(await theme(p), 'dark');
  assert.equal(await bodyBg(p), DARK_BG);
  assert.equal(await p.evaluate(async () => (await import('/state/prefs.js')).weekStart()), 0);
  // A single line end in a paragraph renders as a space, not a line break.
  assert.equal(await p.evaluate(async () => {
    const { engineReady, md } = await import('/text/markdown.js');
    await engineReady;
    return md('one\ntwo').querySelectorAll('br').length;
  }), 0);
  await p.goto(stack.base + '/#/journal');
  const head = p.locator('thead th[scope="col"]');
  await head.first().waitFor();
  assert.deepEqual(await head.evaluateAll((ths) => ths.map((th) => th.getAttribute('abbr'))),
    ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'],
    'the journal calendar starts its weeks on Sunday');
  // Pages open in Edit; a mode picked on one page is for that page only.
  await p.goto(stack.base + '/#/p/' + note.id);
  await p.locator('textarea.write.big:not([hidden])').waitFor();
  assert.equal(await p.getByRole('button', { name: 'Edit', exact: true }).getAttribute('aria-pressed'), 'true');
  await p.getByRole('button', { name: 'View', exact: true }).click();
  await p.locator('.view:not([hidden])').waitFor();
  await p.getByRole('link', { name: 'Home' }).first().click();
  await p.waitForFunction(() => location.hash === '#/');
  await p.locator('.feed, .note, .empty').first().waitFor();
  await p.goto(stack.base + '/#/p/' + note.id);
  await p.locator('textarea.write.big:not([hidden])').waitFor();
  // A reload of Home stays Home: the start page is only for opening Tarn.
  await p.goto(stack.base + '/#/');
  // Home shown marks its entry as one Tarn has shown; only then is the reload one of Home.
  await expectSoon(async () => assert.equal(await p.title(), 'Home · Tarn'));
  await p.reload();
  await p.locator('.shell').waitFor();
  assert.equal(new URL(p.url()).hash, '#/');

  // Next time this browser is dark from the head of the page on, before there is a body to paint
  // or a client to run.
  await p.addInitScript(() => {
    new MutationObserver((changes, watch) => {
      window.firstTheme = { theme: document.documentElement.dataset.theme, body: !!document.body };
      watch.disconnect();
    }).observe(document, { attributes: true, attributeFilter: ['data-theme'], subtree: true });
  });
  await p.goto(stack.base + '/');
  await p.waitForFunction((h) => location.hash === h, '#/day/' + day);
  assert.deepEqual(await p.evaluate(() => window.firstTheme), { theme: 'dark', body: false });
  await b.close();
});

test('the theme can follow the system again after Switch theme chose one', async () => {
  const t = await open({ colorScheme: 'dark' });
  const p = t.page;
  await signIn(p, stack, 'nils');
  await expectSoon(async () => assert.equal(await theme(p), 'dark'));
  await p.getByRole('button', { name: 'Switch theme' }).click();
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await p.waitForFunction(async () => {
    const r = await fetch('/api/preferences');
    return (await r.json()).theme === 'light';
  });
  // A choice stands against the system's setting, here and in the next session.
  await p.emulateMedia({ colorScheme: 'light' });
  await p.emulateMedia({ colorScheme: 'dark' });
  await p.reload();
  await p.locator('.shell').waitFor();
  assert.equal(await theme(p), 'light');
  assert.equal(await bodyBg(p), LIGHT_BG);

  const card = await preferencesCard(p);
  assert.equal(await card.getByRole('radio', { name: 'Light' }).isChecked(), true);
  await choose(card, 'Theme', 'Follow the system');
  assert.equal(await theme(p), 'dark');
  assert.equal((await serverPrefs(p)).theme, 'system');
  await p.emulateMedia({ colorScheme: 'light' });
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await bodyBg(p), LIGHT_BG);
  await axeCheck(p, 'the preferences (light)');
  await shot(p, 'settings-preferences-light-1280');
  await p.setViewportSize({ width: 390, height: 800 });
  await shot(p, 'settings-preferences-light-390');
  await p.emulateMedia({ colorScheme: 'dark' });
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await t.close();
});

test('a refused preference says why and puts back what was in force; unreadable ones are said', async () => {
  const t = await open({ allow: [/Failed to load resource/] });
  const p = t.page;
  // The server answers the defaults when it could not read the saved preferences, and says so.
  await p.route('**/api/preferences', (r) => (r.request().method() === 'GET'
    ? r.fulfill({
      status: 200, contentType: 'application/json',
      body: '{"theme":"system","new_page_mode":"live","start_page":"home","week_start":1,"unreadable":true}',
    })
    : r.continue()));
  await signIn(p, stack, 'olga');
  let card = await preferencesCard(p);
  const warning = card.locator('.notice', { hasText: 'Your saved preferences could not be read' });
  await warning.waitFor();
  await axeCheck(p, 'the preferences with the unreadable notice');
  await choose(card, 'Start page', 'Today');
  await warning.waitFor({ state: 'detached' });
  await p.unroute('**/api/preferences');
  await choose(card, 'Start page', 'Home');

  card = await preferencesCard(p);
  await p.route('**/api/preferences', (r) => (r.request().method() === 'PUT'
    ? r.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"","error":"Could not save your preferences"}' })
    : r.continue()));
  await card.getByRole('group', { name: 'Theme' }).getByText('Dark', { exact: true }).click();
  await p.locator('.toast-error', { hasText: 'Could not save your preferences' }).waitFor();
  assert.equal(await theme(p), 'light');
  assert.equal(await card.getByRole('radio', { name: 'Follow the system' }).isChecked(), true);
  await p.unroute('**/api/preferences');
  assert.equal((await serverPrefs(p)).theme, 'system');
  await t.close();
});
