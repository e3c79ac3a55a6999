// Templates in the browser: the pages under "Templates" are offered by "New page from
// template", whose page starts with the template's text filled, and the journal template fills
// a day not written yet, without making it until it is changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, signIn, apiFrom, makePage, expectSoon, waitStatus } from './harness.mjs';

const { stack, open } = useStack();

// Waits until the editor's text reads want.
const textIs = (p, want) => p.waitForFunction((w) => document.querySelector('textarea.write.big')?.value === w, want);

test('a new page from a template and a new journal day start with its text filled', async () => {
  const { page: p } = await open();
  await signIn(p, stack, 'tess');
  const home = await makePage(p, 'Templates');
  await makePage(p, 'Meeting', '# {{title}}\nMeeting of {{date}}\n- [ ] agenda for {{date:[week of] MMMM YYYY}}', home.id);
  await makePage(p, 'Day plan', 'Plan for {{date:dddd D MMM}} ({{title}})', home.id);
  await makePage(p, 'Not a template', 'stays out');
  const set = await apiFrom(p, 'PUT', '/api/preferences', { journal_template: 'Day plan' });
  assert.equal(set.status, 200, JSON.stringify(set));
  await p.goto(stack.base + '/#/');
  await p.reload();
  await p.locator('.shell #view').waitFor({ state: 'attached' });

  await p.getByRole('button', { name: 'New page from template' }).click();
  const dialog = p.getByRole('dialog', { name: 'New page from template' });
  // Only the pages under the templates page are offered, in list order.
  await expectSoon(async () =>
    assert.deepEqual(await dialog.getByRole('button').allTextContents(), ['Day plan', 'Meeting']));
  await dialog.getByLabel('Title of the new page').fill(' Standup ');
  await dialog.getByRole('button', { name: 'Meeting' }).click();
  await p.waitForFunction(() => location.hash.startsWith('#/p/'));
  const want = await p.evaluate(() => {
    const d = new Date();
    const month = d.toLocaleDateString('en', { month: 'long' });
    return '# Standup\nMeeting of ' +
      [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), String(d.getDate()).padStart(2, '0')].join('-') +
      '\n- [ ] agenda for week of ' + month + ' ' + d.getFullYear();
  });
  await textIs(p, want);
  const id = decodeURIComponent(await p.evaluate(() => location.hash.slice('#/p/'.length)));
  const made = (await apiFrom(p, 'GET', '/api/notes/' + id)).data;
  assert.deepEqual([made.title, made.body], ['Standup', want], 'saved as filled, with its title');

  // A day not written yet shows the journal template's text for that day, and makes nothing.
  await p.goto(stack.base + '/#/day/2024-03-05');
  await textIs(p, 'Plan for Tuesday 5 Mar (2024-03-05)');
  const days = await apiFrom(p, 'GET', '/api/notes/' + (await p.evaluate(async () =>
    (await import('/state/state.js')).dayId('2024-03-05'))));
  assert.equal(days.status, 404, 'visiting the day made no page');
  // Written to, the day is made with the template's text and what was typed.
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  const box = p.locator('textarea.write.big');
  await box.focus();
  await box.press('Control+End');
  await p.keyboard.type('!');
  await waitStatus(p, 'Saved');
  const dayId = await p.evaluate(async () => (await import('/state/state.js')).dayId('2024-03-05'));
  assert.equal((await apiFrom(p, 'GET', '/api/notes/' + dayId)).data.body, 'Plan for Tuesday 5 Mar (2024-03-05)!');
});
