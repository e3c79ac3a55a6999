// A page's earlier versions in the browser: the word diff on a table of cases, the History panel
// against the real server (versions kept by an edit and a rename, the diff against the current
// text, restoring, a stale restore, Escape and the shortcut), and Compare in the conflict notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  useStack, signIn, apiFrom, makePage, axeCheck, shot, waitStatus, openEdit as openEditAt, pageAction,
} from './harness.mjs';

const ALLOW = [/Failed to load resource/, /net::ERR_/];
const MSG_CONFLICT = 'This page changed somewhere else, probably on another device.';

const { stack, open } = useStack();

// Opens a signed-in page for a person of its own (each has a notebook of its own).
async function session(user, options = {}) {
  const t = await open({ allow: ALLOW, ...options });
  await signIn(t.page, stack, user);
  return t;
}

const openEdit = (p, hash) => openEditAt(p, stack, hash);
const stored = async (p, id) => (await apiFrom(p, 'GET', '/api/notes/' + id)).data;
const versions = async (p, id) => (await apiFrom(p, 'GET', '/api/notes/' + id + '/history')).data.versions;
const partsOf = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent));

test('the word diff gives the fewest changes, and context folds long unchanged stretches', async () => {
  const t = await session('dora');
  const res = await t.page.evaluate(async () => {
    const { diffWords, withContext } = await import('/views/history.js');
    const cases = [
      ['insert', 'a b', 'a x b'],
      ['delete', 'one two three', 'one three'],
      ['replace', 'the cat sat', 'the dog sat'],
      ['empty old side', '', 'new text'],
      ['empty new side', 'old', ''],
      ['both empty', '', ''],
      ['unchanged', 'x y', 'x y'],
      ['repeated word dropped', 'a a a', 'a a'],
      ['repeated words inserted', 'to be', 'to be or not to be'],
      ['line break added', 'one\ntwo', 'one\n\ntwo'],
      ['words reordered', 'a b c a b b a', 'c b a b a c'],
    ];
    const lines = Array.from({ length: 10 }, (_, i) => 'l' + (i + 1)).join('\n');
    return {
      diffs: cases.map(([name, a, b]) => [name, a, b, diffWords(a, b)]),
      context: withContext(diffWords(lines, lines.replace('l5', 'L5')), 2),
      quiet: withContext(diffWords(lines, lines), 2),
    };
  });
  const want = {
    insert: [{ op: 'same', text: 'a ' }, { op: 'add', text: 'x ' }, { op: 'same', text: 'b' }],
    delete: [{ op: 'same', text: 'one ' }, { op: 'del', text: 'two ' }, { op: 'same', text: 'three' }],
    replace: [{ op: 'same', text: 'the ' }, { op: 'del', text: 'cat' }, { op: 'add', text: 'dog' }, { op: 'same', text: ' sat' }],
    'empty old side': [{ op: 'add', text: 'new text' }],
    'empty new side': [{ op: 'del', text: 'old' }],
    'both empty': [],
    unchanged: [{ op: 'same', text: 'x y' }],
    'repeated word dropped': [{ op: 'same', text: 'a a' }, { op: 'del', text: ' a' }],
    'repeated words inserted': [{ op: 'same', text: 'to be' }, { op: 'add', text: ' or not to be' }],
    'line break added': [{ op: 'same', text: 'one' }, { op: 'del', text: '\n' }, { op: 'add', text: '\n\n' }, { op: 'same', text: 'two' }],
  };
  // The fewest changes, worked out here by the textbook table of common subsequences.
  const toks = (s) => s.match(/\s+|[^\s]+/g) || [];
  const lcs = (x, y) => {
    const row = new Array(y.length + 1).fill(0);
    for (let i = 1; i <= x.length; i++) {
      let diag = 0;
      for (let j = 1; j <= y.length; j++) {
        const up = row[j];
        row[j] = x[i - 1] === y[j - 1] ? diag + 1 : Math.max(row[j], row[j - 1]);
        diag = up;
      }
    }
    return row[y.length];
  };
  for (const [name, a, b, parts] of res.diffs) {
    if (want[name]) assert.deepEqual(parts, want[name], name);
    const side = (keep) => parts.filter((q) => q.op === 'same' || q.op === keep).map((q) => q.text).join('');
    assert.equal(side('del'), a, name + ': the old side reads back');
    assert.equal(side('add'), b, name + ': the new side reads back');
    const changed = parts.filter((q) => q.op !== 'same').reduce((n, q) => n + toks(q.text).length, 0);
    const x = toks(a);
    const y = toks(b);
    assert.equal(changed, x.length + y.length - 2 * lcs(x, y), name + ': the fewest changes');
    for (let i = 1; i < parts.length; i++) assert.notEqual(parts[i].op, parts[i - 1].op, name + ': parts merged');
  }
  assert.deepEqual(res.context, [
    { op: 'skip', lines: 2 },
    { op: 'same', text: 'l3\nl4\n' },
    { op: 'del', text: 'l5' },
    { op: 'add', text: 'L5' },
    { op: 'same', text: '\nl6\nl7\n' },
    { op: 'skip', lines: 3 },
  ]);
  assert.deepEqual(res.quiet, [], 'no change, nothing to show');
  await t.close();
});

const PLAN = 'Monday: buy milk\nTuesday: call Ann\nWednesday: rest';

test('History lists the kept versions, shows one against the current text and restores it', async () => {
  for (const [scheme, width] of [['light', 1280], ['dark', 390]]) {
    const t = await session('hana-' + scheme, { colorScheme: scheme, width });
    const p = t.page;
    const note = await makePage(p, 'Plan', PLAN);
    const box = await openEdit(p, '#/p/' + note.id);
    // The first save of a page in this run of the server keeps the text it replaces.
    await box.pressSequentially('\nThursday: swim');
    await waitStatus(p, 'Saved');
    // A rename always keeps one.
    await p.getByLabel('Page title').fill('Plan for the week');
    await box.focus();
    await waitStatus(p, 'Saved');
    const kept = await versions(p, note.id);
    assert.equal(kept.length, 2, 'an edit and a rename each kept a version');
    assert.equal(kept[1].title, 'Plan');

    await pageAction(p, 'History');
    const panel = p.getByRole('dialog', { name: 'History of "Plan for the week"' });
    await panel.waitFor();
    const rows = panel.locator('button.history-row');
    await rows.nth(1).waitFor();
    assert.equal(await rows.count(), 2);
    assert.match(await panel.locator('.history-day h3').first().textContent(), /^Today$/);
    assert.match(await rows.nth(1).textContent(), /Plan/);
    assert.match(await rows.nth(1).textContent(), new RegExp(PLAN.length + ' characters'));
    await axeCheck(p, 'the history list (' + scheme + ')');
    await shot(p, `history-list-${scheme}-${width}`);

    await rows.nth(1).click();
    await panel.locator('.diff').waitFor();
    assert.deepEqual(await partsOf(panel.locator('.diff .diff-del')), ['\nThursday: swim'],
      'what restoring takes away is struck through');
    assert.deepEqual(await partsOf(panel.locator('.diff .diff-add')), []);
    assert.equal(await panel.locator('.diff .diff-same').first().textContent(), PLAN);
    assert.match(await panel.locator('.history-retitle').textContent(), /Title then: Plan\. Now: Plan for the week\./);
    await axeCheck(p, 'a version against the current text (' + scheme + ')');
    await shot(p, `history-version-${scheme}-${width}`);

    await panel.getByRole('button', { name: 'Restore this version' }).click();
    const ask = p.getByRole('dialog', { name: 'Restore this version?' });
    await ask.getByRole('button', { name: 'Restore', exact: true }).click();
    await panel.waitFor({ state: 'detached' });
    await p.locator('.toast', { hasText: 'Restored the version' }).waitFor();
    assert.equal(await box.inputValue(), PLAN);
    assert.equal(await p.getByLabel('Page title').inputValue(), 'Plan');
    const now = await stored(p, note.id);
    assert.equal(now.body, PLAN);
    assert.equal(now.title, 'Plan');
    const after = await versions(p, note.id);
    assert.equal(after.length, 3, 'the replaced text became a version itself');
    assert.equal(after[0].title, 'Plan for the week');
    // The editor holds the restored page's base: typing on saves without a conflict.
    await box.focus();
    await box.press('Control+End');
    await box.pressSequentially(' again');
    await waitStatus(p, 'Saved');
    assert.equal((await stored(p, note.id)).body, PLAN + ' again');
    await t.close();
  }
});

// Closes the page's stream of the notebook's changes, so that a change made elsewhere reaches it
// only at its next save, as on a device that was not listening.
const deaf = (p) => p.evaluate(async () => (await import('/state/events.js')).stopEvents());

test('the shortcut opens History, Escape closes it and hands the focus back; a stale restore is refused', async () => {
  const t = await session('ivo');
  const p = t.page;
  const note = await makePage(p, 'Log', 'first');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' second');
  await waitStatus(p, 'Saved');

  await box.press('Control+Shift+H');
  const panel = p.getByRole('dialog', { name: 'History of "Log"' });
  await panel.waitFor();
  await panel.locator('button.history-row').first().waitFor();
  await p.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  assert.equal(await p.evaluate(() => document.activeElement && document.activeElement.tagName), 'TEXTAREA');

  // Another device writes the page after this editor last heard from the server (its stream of
  // changes is closed first, so it does not hear of the write).
  await box.press('Control+Shift+H');
  await panel.locator('button.history-row').first().click();
  await panel.locator('.diff').waitFor();
  assert.deepEqual(await partsOf(panel.locator('.diff .diff-del')), [' second']);
  await deaf(p);
  await apiFrom(p, 'PUT', '/api/notes/' + note.id, { body: 'from elsewhere' });
  await panel.getByRole('button', { name: 'Restore this version' }).click();
  await p.getByRole('dialog', { name: 'Restore this version?' }).getByRole('button', { name: 'Restore', exact: true }).click();
  await p.locator('.toast-error', { hasText: MSG_CONFLICT }).waitFor();
  assert.equal((await stored(p, note.id)).body, 'from elsewhere', 'the stale restore changed nothing');
  await t.close();
});

test('Compare in the conflict notice shows what each choice throws away', async () => {
  const t = await session('jo');
  const p = t.page;
  const note = await makePage(p, 'Clash', 'base text here');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' mine');
  await waitStatus(p, 'Saved');
  await deaf(p);
  await apiFrom(p, 'PUT', '/api/notes/' + note.id, { body: 'base text there' });
  await box.pressSequentially('!');
  const notice = p.locator('.notice', { hasText: MSG_CONFLICT });
  await notice.waitFor();
  const compare = notice.getByRole('button', { name: 'Compare' });
  assert.equal(await compare.getAttribute('aria-expanded'), 'false');
  await compare.click();
  await notice.locator('.diff').waitFor();
  assert.equal(await compare.getAttribute('aria-expanded'), 'true');
  assert.deepEqual(await partsOf(notice.locator('.diff .diff-del')), ['here mine!']);
  assert.deepEqual(await partsOf(notice.locator('.diff .diff-add')), ['there']);
  assert.match(await notice.locator('.diff-legend').textContent(), /only in your version.*only in the other version/);
  await axeCheck(p, 'the conflict notice with Compare');
  await shot(p, 'history-conflict-compare-light-1280');
  await compare.click();
  await notice.locator('.diff').waitFor({ state: 'detached' });
  assert.equal(await compare.getAttribute('aria-expanded'), 'false', 'Compare again folds the diff away');
  await notice.getByRole('button', { name: 'Use the other version' }).click();
  await waitStatus(p, 'Saved');
  assert.equal(await box.inputValue(), 'base text there');
  // The text given up never reached the page, yet the history has it, newest.
  const kept = await versions(p, note.id);
  assert.equal(kept[0].title, 'Clash');
  const newest = await apiFrom(p, 'GET', '/api/notes/' + note.id + '/history/' + kept[0].time);
  assert.equal(newest.data.body, 'base text here mine!');
  assert.equal((await stored(p, note.id)).body, 'base text there');
  await t.close();
});

test('Keep my version keeps the other text in the history, though a version was kept moments ago', async () => {
  const t = await session('kai');
  const p = t.page;
  const note = await makePage(p, 'Shared', 'start');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' here');
  await waitStatus(p, 'Saved');
  // That first save kept "start"; the other device's save within the ten minutes keeps nothing.
  await deaf(p);
  await apiFrom(p, 'PUT', '/api/notes/' + note.id, { body: 'written on the phone' });
  assert.equal((await versions(p, note.id)).length, 1);
  await box.pressSequentially('!');
  const notice = p.locator('.notice', { hasText: MSG_CONFLICT });
  await notice.waitFor();
  await notice.getByRole('button', { name: 'Keep my version' }).click();
  await waitStatus(p, 'Saved');
  assert.equal((await stored(p, note.id)).body, 'start here!');

  await p.getByRole('button', { name: 'History', exact: true }).click();
  const panel = p.getByRole('dialog', { name: 'History of "Shared"' });
  const rows = panel.locator('button.history-row');
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  await rows.first().click();
  await panel.locator('.diff').waitFor();
  const side = await partsOf(panel.locator('.diff .diff-same, .diff .diff-add'));
  assert.equal(side.join(''), 'written on the phone', 'the newest version is the text Keep my version overwrote');
  await t.close();
});

test('History restores a journal day, and the day stays that day', async () => {
  const t = await session('lea');
  const p = t.page;
  const date = '2024-05-14';
  const id = (await apiFrom(p, 'POST', '/api/daily', { date })).data.id;
  await apiFrom(p, 'PUT', '/api/notes/' + id, { body: 'Walked to the lake' });
  await apiFrom(p, 'PUT', '/api/notes/' + id, { body: 'Walked to the lake\nRain later', keep: true });
  const box = await openEdit(p, '#/day/' + date);
  assert.equal(await box.inputValue(), 'Walked to the lake\nRain later');
  await p.getByRole('button', { name: 'History', exact: true }).click();
  const panel = p.getByRole('dialog', { name: /^History of / });
  await panel.locator('button.history-row').first().click();
  await panel.locator('.diff').waitFor();
  assert.deepEqual(await partsOf(panel.locator('.diff .diff-del')), ['\nRain later']);
  assert.equal(await panel.locator('.history-retitle').count(), 0, 'a day keeps its date for a title');
  await panel.getByRole('button', { name: 'Restore this version' }).click();
  await p.getByRole('dialog', { name: 'Restore this version?' }).getByRole('button', { name: 'Restore', exact: true }).click();
  await p.locator('.toast', { hasText: 'Restored the version' }).waitFor();
  assert.equal(await box.inputValue(), 'Walked to the lake');
  assert.equal(new URL(p.url()).hash, '#/day/' + date);
  const now = await stored(p, id);
  assert.equal(now.body, 'Walked to the lake');
  assert.equal(now.daily, date);
  assert.equal(now.id, 'daily-' + date);
  // Typing on saves into the same day, on the restored base.
  await box.press('Control+End');
  await box.pressSequentially(', then home');
  await waitStatus(p, 'Saved');
  assert.equal((await stored(p, id)).body, 'Walked to the lake, then home');
  const days = (await apiFrom(p, 'GET', '/api/notes?view=daily')).data.notes;
  assert.deepEqual(days.map((d) => d.daily), [date], 'no second page for the day');
  await t.close();
});

test('Use the other version says where the text given up went, and its toast opens History, which holds it', async () => {
  const t = await session('lou');
  const p = t.page;
  const note = await makePage(p, 'Two devices', 'first');
  const box = await openEdit(p, '#/p/' + note.id);
  await box.pressSequentially(' from the laptop');
  await waitStatus(p, 'Saved');
  await deaf(p);
  await apiFrom(p, 'PUT', '/api/notes/' + note.id, { body: 'first from the phone' });
  await box.pressSequentially('!');
  const notice = p.locator('.notice', { hasText: MSG_CONFLICT });
  await notice.getByRole('button', { name: 'Use the other version' }).click();
  const told = p.locator('.toast', { hasText: 'Your text is kept in History' });
  await told.waitFor();
  await told.getByRole('button', { name: 'Open History' }).click();
  const panel = p.getByRole('dialog', { name: 'History of "Two devices"' });
  await panel.locator('button.history-row').first().click();
  await panel.locator('.diff').waitFor();
  assert.deepEqual(await partsOf(panel.locator('.diff .diff-del')), ['phone'], 'the newest version is the text given up');
  await t.close();
});
