// Leaving a page whose text could not be saved: with the server stopped, or the session ended,
// a navigation or a sign-out asks first, and "Stay" keeps the text and the address.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { apiFrom, useStack, expectSoon, signIn } from './harness.mjs';

const { stack, open } = useStack();

// Waits for the leave question and answers it; gives the dialog's text.
async function answer(page, choice) {
  const dialog = page.getByRole('dialog', { name: 'Leave without saving?' });
  await dialog.waitFor();
  const text = await dialog.textContent();
  await dialog.getByRole('button', { name: choice, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  return text;
}

test('with the server stopped, leaving unsaved text asks, and Stay keeps text and address', async () => {
  const t = await open({
    allow: [/net::ERR_CONNECTION_REFUSED/, /Failed to load resource/],
  });
  const p = t.page;
  await signIn(p, stack, 'carol');
  await p.goto(stack.base + '/#/new');
  const title = p.getByLabel('Page title');
  await title.waitFor();
  await stack.stopTarn();
  await title.fill('Thoughts while offline');

  await p.locator('.sidebar').getByRole('link', { name: 'Home' }).click();
  const text = await answer(p, 'Stay');
  assert.match(text, /Your latest changes to this page are not saved yet\./);
  assert.match(text, /Leave/);
  assert.match(p.url(), /#\/new$/, 'the address goes back');
  assert.equal(await title.inputValue(), 'Thoughts while offline');
  assert.equal(await p.locator('.navitem.on').count(), 0, 'Home is not marked current');

  // Sign-out asks the same way.
  await p.getByRole('button', { name: 'Sign out' }).click();
  await answer(p, 'Stay');
  assert.equal(await p.locator('.shell').count(), 1);
  assert.equal(await title.inputValue(), 'Thoughts while offline');

  // Escape counts as staying.
  await p.locator('.sidebar').getByRole('link', { name: 'Trash' }).click();
  await p.getByRole('dialog', { name: 'Leave without saving?' }).waitFor();
  await p.keyboard.press('Escape');
  await p.getByRole('dialog').waitFor({ state: 'detached' });
  assert.match(p.url(), /#\/new$/);

  await p.locator('.sidebar').getByRole('link', { name: 'Journal' }).click();
  await answer(p, 'Leave');
  await p.waitForURL(/#\/journal$/);
  await expectSoon(async () => assert.equal(await p.getByLabel('Page title').count(), 0, 'the editor is gone'));
  await t.close();
  await stack.startTarn();
});

test('a 401 while text is unsaved keeps the shell and the text; saved text leaves freely', async () => {
  const t = await open({ allow: [/Failed to load resource/] });
  const p = t.page;
  await signIn(p, stack, 'dave');
  await p.goto(stack.base + '/#/new');
  const title = p.getByLabel('Page title');
  await title.waitFor();
  await title.fill('Saved first');
  await p.waitForURL(/#\/p\//, { timeout: 10000 });
  await p.locator('.sidebar').getByRole('link', { name: 'Home' }).click();
  await p.waitForURL(/#\/$/);
  await expectSoon(async () => assert.equal(await p.getByRole('dialog').count(), 0, 'nothing unsaved, nothing asked'));

  await p.goBack();
  await title.waitFor();
  await t.context.clearCookies();
  await title.fill('Saved first, then more');
  await p.locator('.notice', { hasText: 'Your session ended' }).waitFor({ timeout: 10000 });
  assert.equal(await p.locator('.shell').count(), 1, 'the shell stays');
  await p.locator('.sidebar').getByRole('link', { name: 'Home' }).click();
  await answer(p, 'Stay');
  assert.equal(await title.inputValue(), 'Saved first, then more');
  await t.close();
});

test('the leave question goes once the connection returns and the text is saved, and the navigation goes on', async () => {
  const t = await open({
    allow: [/net::ERR_CONNECTION_REFUSED/, /Failed to load resource/],
  });
  const p = t.page;
  await signIn(p, stack, 'erin');
  await p.goto(stack.base + '/#/new');
  const title = p.getByLabel('Page title');
  await title.waitFor();
  await stack.stopTarn();
  await title.fill('Written while the server was away');
  await p.locator('.sidebar').getByRole('link', { name: 'Journal' }).click();
  const dialog = p.getByRole('dialog', { name: 'Leave without saving?' });
  await dialog.waitFor();
  await stack.startTarn();
  // The saver tries again by itself; once the server has the text nothing is left to ask about.
  await dialog.waitFor({ state: 'detached', timeout: 20000 });
  await p.waitForURL(/#\/journal$/);
  const r = await apiFrom(p, 'GET', '/api/pages');
  assert.ok(r.data.pages.some((pg) => pg.title === 'Written while the server was away'), 'the server has the page');
  await t.close();
});
