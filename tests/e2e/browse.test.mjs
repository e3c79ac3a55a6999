// Finding one's way around a notebook in a real browser against the real server: search
// snippets as plain text with the searched words marked, nested tags as a tree in the sidebar,
// the journal's calendar and stepping over empty days, and note cards that render only what
// their clamp shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, axeCheck, makePage, apiFrom, shot } from './harness.mjs';

const { fresh, reload, open } = useStack({ user: 'browser' });

test('the searched words are marked case-insensitively, character for character as the search compares', async () => {
  const t = await fresh();
  const cases = [
    // [text, query, shape]
    ['Weekly agenda', 'agenda', '"Weekly ",mark("agenda")'],
    ['The PLAN is here', 'plan', '"The ",mark("PLAN")," is here"'],
    ['plan a planet', 'PLAN', 'mark("plan")," a ",mark("plan"),"et"'],
    ['planet', 'plan net', 'mark("planet")'],
    ['ÉTÉ à Paris', 'été', 'mark("ÉTÉ")," à Paris"'],
    ['İstanbul trip', 'istanbul', 'mark("İstanbul")," trip"'],
    ['ΣΟΦΟΣ sage', 'σοφοσ', 'mark("ΣΟΦΟΣ")," sage"'],
    ['emoji 😀 after', '😀', '"emoji ",mark("😀")," after"'],
    ['a <b>bold</b> word', '<b>', '"a ",mark("<b>"),"bold</b> word"'],
    ['nothing here', 'absent', '"nothing here"'],
    ['tags are no words #plan', '#plan', '"tags are no words #plan"'],
    ['a lone # is a word', '#', '"a lone ",mark("#")," is a word"'],
  ];
  const got = await t.page.evaluate(async (list) => {
    const { markWords, searchWords } = await import('/views/find.js');
    return list.map(([text, q]) => {
      const el = document.createElement('span');
      el.append(...markWords(text, searchWords(q)));
      return [...el.childNodes].map((n) => (n.nodeType === 3 ? JSON.stringify(n.textContent)
        : n.localName + '(' + JSON.stringify(n.textContent) + ')')).join(',');
    });
  }, cases);
  cases.forEach(([text, q, want], i) => assert.equal(got[i], want, text + ' / ' + q));
  await t.close();
});

test('quick find shows a snippet as plain text, the way the line reads rendered, with the words marked', async () => {
  const t = await fresh();
  const p = t.page;
  const long = 'x'.repeat(200);
  const pages = [
    // [title, body, query, snippet text, marked]
    ['Monday', 'intro\n## Weekly **Agenda** with [[Alice|her]] and [[Bob]]', 'agenda', 'Weekly Agenda with her and Bob', ['Agenda']],
    ['Reading', '> - [x] read [the guide](https://example.com/g) *twice*', 'guide', 'read the guide twice', ['guide']],
    ['Markup', 'keep <b>this</b> as text', 'this', 'keep <b>this</b> as text', ['this']],
    ['Far', long + ' needle ' + long, 'needle', '...' + 'x'.repeat(29) + ' needle ' + 'x'.repeat(63) + '...', ['needle']],
  ];
  for (const [title, body] of pages) await makePage(p, title, body);
  await reload(p);
  await p.keyboard.press('Control+k');
  const dialog = p.getByRole('dialog', { name: 'Search' });
  const field = dialog.getByLabel('Search pages');
  for (const [title, , q, text, marked] of pages) {
    await field.fill(q);
    const sub = dialog.locator('.finder-row', { hasText: title }).locator('.finder-sub');
    await sub.waitFor();
    assert.equal(await sub.textContent(), text, title);
    assert.deepEqual(await sub.locator('mark').allTextContents(), marked, title);
    // Nothing of the text became an element but the marks.
    assert.equal(await sub.evaluate((el) => el.querySelectorAll('*').length), marked.length, title);
  }
  // A word found as written shows no notice; a typo finds the close word and says so.
  const notice = dialog.locator('.finder-notice');
  assert.equal(await notice.isHidden(), true);
  await field.fill('agnda');
  await notice.getByText('No exact match; showing close matches for "agnda"').waitFor();
  await dialog.locator('.finder-row', { hasText: 'Monday' }).locator('mark', { hasText: 'Agenda' }).waitFor();
  // A filter being typed is said there too, not as a failure.
  await field.fill('before:2026-0');
  await notice.getByText('before: needs a day like 2026-05-01').waitFor();
  await field.fill('agenda');
  await expectSoon(async () => assert.equal(await notice.isHidden(), true));
  await axeCheck(p, 'quick find with snippets');
  await t.close();
});

// Reads the sidebar's tag rows as [depth, label, count, expanded] (expanded: null without a
// twist).
function tagRows(p) {
  return p.evaluate(() => [...document.querySelectorAll('.sidebar .tagtree .tagtree-row')].map((row) => {
    const tw = row.querySelector('.twist');
    return [Number(/\bd(\d)\b/.exec(row.className)[1]), row.querySelector('.label').textContent,
      row.querySelector('.count').textContent, tw ? tw.getAttribute('aria-expanded') : null];
  }));
}

test('nested tags show as a tree whose counts match their feeds, opened by mouse or keyboard', async () => {
  const t = await fresh();
  const p = t.page;
  await makePage(p, 'Plain work', '#work');
  await makePage(p, 'Both', '#work and #work/projects');
  await makePage(p, 'Quarter', '#work/projects/q3');
  await makePage(p, 'Workshop', '#workshop');
  await makePage(p, 'Garden', '#home/garden');
  await reload(p);
  await p.locator('.sidebar .tagtree').waitFor();
  assert.deepEqual(await tagRows(p), [
    [0, 'work', '3', 'false'], [0, 'home', '1', 'false'], [0, 'workshop', '1', null],
  ]);

  await p.getByRole('button', { name: 'Expand #work' }).click();
  await p.getByRole('button', { name: 'Collapse #work' }).waitFor();
  assert.deepEqual(await tagRows(p), [
    [0, 'work', '3', 'true'], [1, 'projects', '2', 'false'], [0, 'home', '1', 'false'], [0, 'workshop', '1', null],
  ]);
  // The keyboard opens a row too, and the focus stays on its button.
  await p.getByRole('button', { name: 'Expand #work/projects' }).focus();
  await p.keyboard.press('Enter');
  await p.getByRole('button', { name: 'Collapse #work/projects' }).waitFor();
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Collapse #work/projects');
  assert.deepEqual((await tagRows(p)).slice(0, 3), [
    [0, 'work', '3', 'true'], [1, 'projects', '2', 'true'], [2, 'q3', '1', null],
  ]);
  await p.keyboard.press('Space');
  await p.getByRole('button', { name: 'Expand #work/projects' }).waitFor();

  // Each row's count is the number of cards its feed shows.
  for (const [tag, want] of [['work', 3], ['work/projects', 2], ['work/projects/q3', 1], ['home', 1], ['home/garden', 1]]) {
    await p.evaluate((h) => { location.hash = h; }, '#/tag/' + encodeURIComponent(tag));
    await p.locator('.main h1', { hasText: '#' + tag }).waitFor();
    await p.locator('.main .notes .note').first().waitFor();
    assert.equal(await p.locator('.main .notes .note').count(), want, tag);
    // The rows above the tag on screen are open, and its row is the current one.
    const current = p.locator('.sidebar .tagtree a[aria-current="page"]');
    assert.equal(await current.getAttribute('title'), '#' + tag);
    assert.equal(await current.locator('.count').textContent(), String(want), tag);
  }
  await axeCheck(p, 'nested tags in the sidebar');
  await shot(p, 'tag-tree-light-1280');
  await t.close();
});

// Gives YYYY-MM-DD of a local date.
const ymd = (d) => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');

test('the calendar moves by day, week and month from the keyboard', async () => {
  const t = await fresh();
  const p = t.page;
  // From Wednesday 31 January 2024, in a week that starts on Monday.
  const cases = [
    ['ArrowRight', '2024-02-01'],
    ['ArrowLeft', '2024-01-30'],
    ['ArrowDown', '2024-02-07'],
    ['ArrowUp', '2024-01-24'],
    ['Home', '2024-01-29'],
    ['End', '2024-02-04'],
    ['PageDown', '2024-02-29'],
    ['PageUp', '2023-12-31'],
    ['Shift+PageDown', '2025-01-31'],
    ['Shift+PageUp', '2023-01-31'],
  ];
  for (const [key, want] of cases) {
    await p.evaluate(async () => {
      const { calendar } = await import('/views/calendar.js');
      document.getElementById('cal-test')?.remove();
      const c = calendar((day) => { window.opened = day; }, '2024-01-31');
      c.el.id = 'cal-test';
      document.querySelector('.main').prepend(c.el);
      c.el.querySelector('[tabindex="0"]').focus();
    });
    await p.keyboard.press(key);
    await expectSoon(async () => {
      const got = await p.evaluate(() => {
        const grid = document.querySelector('#cal-test .cal-grid');
        const first = grid.querySelector('tbody tr');
        return {
          focused: document.activeElement.dataset.day,
          tabbable: [...grid.querySelectorAll('[tabindex="0"]')].map((b) => b.dataset.day),
          lead: [...first.children].filter((td) => !td.firstChild).length,
          firstHeading: grid.querySelector('th').getAttribute('abbr'),
        };
      });
      const [y, m] = want.split('-').map(Number);
      assert.equal(got.focused, want, key);
      assert.deepEqual(got.tabbable, [want], key + ': one day is in the tab order');
      assert.equal(got.lead, (new Date(y, m - 1, 1).getDay() + 6) % 7, key + ': the month starts under its weekday');
      assert.equal(got.firstHeading, 'Monday', key + ': the week starts on Monday');
    });
  }
  await p.keyboard.press('Enter');
  await expectSoon(async () => assert.equal(await p.evaluate(() => window.opened), '2023-01-31'));
  await t.close();
});

test('the journal\'s calendar marks the days with pages and opens any day; Alt steps over days without pages', async () => {
  const t = await fresh();
  const p = t.page;
  const now = new Date();
  const back = (n) => ymd(new Date(now.getFullYear(), now.getMonth(), now.getDate() - n));
  const [near, far] = [back(2), back(9)];
  for (const [date, text] of [[near, 'two days ago'], [far, 'nine days ago']]) {
    const day = await apiFrom(p, 'POST', '/api/daily', { date });
    await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: text });
  }
  await reload(p);
  await p.evaluate(() => { location.hash = '#/journal'; });
  const grid = p.getByRole('grid');
  await grid.waitFor();
  // Shows the month of a day, going back at most two months.
  const showMonthOf = async (day) => {
    for (let i = 0; i < 2 && !(await grid.locator(`[data-day="${day}"]`).count()); i++) {
      await p.getByRole('button', { name: 'Previous month' }).click();
    }
  };
  await expectSoon(async () => assert.equal(await grid.locator('[aria-current="date"]').getAttribute('data-day'), back(0)));
  // A day written meanwhile is marked once the page list is refreshed, without a reload.
  assert.equal(await grid.locator(`.cal-day.has[data-day="${back(0)}"]`).count(), 0);
  const today = await apiFrom(p, 'POST', '/api/daily', { date: back(0) });
  await apiFrom(p, 'PUT', '/api/notes/' + today.data.id, { body: 'today' });
  await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  await grid.locator(`.cal-day.has[data-day="${back(0)}"]`).waitFor();
  await apiFrom(p, 'DELETE', '/api/notes/' + today.data.id);
  await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  await grid.locator(`.cal-day:not(.has)[data-day="${back(0)}"]`).waitFor();
  await showMonthOf(far);
  const marked = await grid.locator('.cal-day.has').evaluateAll((bs) => bs.map((b) => b.dataset.day));
  assert.ok(marked.includes(far));
  assert.ok(marked.every((d) => d === far || d === near), 'only the days with pages are marked: ' + marked);
  assert.match(await grid.locator(`[data-day="${far}"]`).getAttribute('aria-label'), /, written$/);
  for (const label of await grid.locator('.cal-day:not(.has)').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')))) {
    assert.doesNotMatch(label, /written/);
  }
  await axeCheck(p, 'the journal with its calendar');
  await shot(p, 'journal-calendar-light-1280');

  // A click opens a day.
  await grid.locator(`[data-day="${far}"]`).click();
  await p.waitForURL((u) => u.hash === '#/day/' + far);

  // So does the keyboard: from today, two days back, then Enter.
  await p.evaluate(() => { location.hash = '#/journal'; });
  await grid.waitFor();
  await grid.locator('[tabindex="0"]').focus();
  await p.keyboard.press('ArrowLeft');
  await p.keyboard.press('ArrowLeft');
  await expectSoon(async () => assert.equal(await p.evaluate(() => document.activeElement.dataset.day), near));
  await p.keyboard.press('Enter');
  await p.waitForURL((u) => u.hash === '#/day/' + near);

  // Alt and Previous day skip the days without pages; without Alt it is the day before. Each
  // step waits for the day's own text, since the view before stays until its editors are saved.
  const shows = (day, text) => p.waitForFunction(([h, want]) => location.hash === h &&
    [...document.querySelectorAll('.main .page')].every((el) => el.textContent.includes(want)), ['#/day/' + day, text]);
  await shows(near, 'two days ago');
  await p.getByRole('button', { name: 'Previous day' }).click({ modifiers: ['Alt'] });
  await shows(far, 'nine days ago');
  await p.getByRole('button', { name: 'Next day' }).focus();
  await p.keyboard.press('Alt+Enter');
  await shows(near, 'two days ago');
  await p.getByRole('button', { name: 'Previous day' }).click();
  await p.waitForURL((u) => u.hash === '#/day/' + back(3));
  // Nothing before the first day with a page: it says so and stays.
  await p.evaluate((h) => { location.hash = h; }, '#/day/' + far);
  await shows(far, 'nine days ago');
  await p.getByRole('button', { name: 'Previous day' }).click({ modifiers: ['Alt'] });
  await p.locator('.toast', { hasText: 'No earlier day has a page' }).waitFor();
  assert.equal(new URL(p.url()).hash, '#/day/' + far);
  await t.close();
});

test('on a phone the calendar takes the width of the journal\'s column, in both themes', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const t = await fresh({ width: 390, height: 844, colorScheme });
    const p = t.page;
    await p.evaluate(() => { location.hash = '#/journal'; });
    await p.getByRole('grid').waitFor();
    const edges = await p.evaluate(() => {
      const cal = document.querySelector('.calendar').getBoundingClientRect();
      const col = document.querySelector('.main .page-h').getBoundingClientRect();
      return { left: Math.round(cal.left - col.left), right: Math.round(col.right - cal.right) };
    });
    assert.deepEqual(edges, { left: 0, right: 0 }, colorScheme);
    await shot(p, 'journal-calendar-' + colorScheme + '-390');
    await t.close();
  }
});

test('stepping through the days from the keyboard keeps the focus on the step, on written and empty days', async () => {
  const t = await fresh();
  const p = t.page;
  const now = new Date();
  const back = (n) => ymd(new Date(now.getFullYear(), now.getMonth(), now.getDate() - n));
  const day = await apiFrom(p, 'POST', '/api/daily', { date: back(2) });
  await apiFrom(p, 'PUT', '/api/notes/' + day.data.id, { body: 'written two days ago' });
  await reload(p);
  await p.evaluate((h) => { location.hash = h; }, '#/day/' + back(1));
  const focusIn = (d, label) => p.waitForFunction(([h, l]) => location.hash === h &&
    document.activeElement.closest('.daynav') && document.activeElement.textContent === l, ['#/day/' + d, label]);
  // Presses a key on the day shown and waits until its view has given way to the next one
  // (the view before stays until its editors are saved).
  const press = async (key) => {
    const old = await p.evaluateHandle(() => document.querySelector('.main .page'));
    await p.keyboard.press(key);
    await p.waitForFunction((el) => !el.isConnected, old);
    await old.dispose();
  };
  // The day's view is drawn whole (its editor too) before a key is pressed in it.
  await p.locator('.main .page textarea.write.big').waitFor({ state: 'attached' });
  await p.getByRole('button', { name: 'Previous day' }).focus();
  await focusIn(back(1), 'Previous day');
  await press('Enter');
  await focusIn(back(2), 'Previous day'); // a day with text
  await press('Enter');
  await focusIn(back(3), 'Previous day'); // an empty day: its box does not take the focus
  await p.keyboard.press('Tab');
  await press('Enter'); // Today
  await p.waitForFunction((h) => location.hash === h, '#/day/' + back(0));
  await p.evaluate((h) => { location.hash = h; }, '#/day/' + back(3));
  await p.waitForFunction(() => document.querySelector('.main .page .daynav')?.textContent.includes('Next day'));
  await p.getByRole('button', { name: 'Next day' }).focus();
  await press('Alt+Enter');
  await focusIn(back(2), 'Next day');
  // Nothing was typed into the days stepped over.
  assert.equal((await apiFrom(p, 'GET', '/api/notes/daily-' + back(3))).status, 404);
  await t.close();
});

test('a clamped card renders a beginning of its text that renders as the whole text begins', async () => {
  const t = await fresh();
  const a = 'a '.repeat(1990); // 3980 characters, just short of the cut
  const many = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join('\n');
  const cases = [
    // [name, text, an element the beginning must hold]
    ['5,000 list lines', many(5000, (i) => '- item ' + i), 'li'],
    ['bold across the cut of one long line', a + '**bold ' + 'b '.repeat(50) + 'end** ' + 'c '.repeat(3000), 'strong'],
    ['a code span across the cut', a + '`code ' + 'k '.repeat(40) + 'end` ' + 'c '.repeat(3000), 'code'],
    ['a page link across the cut', a + 'x'.repeat(15) + ' [[A page with a long title]] ' + 'c '.repeat(3000), 'a.wikilink'],
    ['an address across the cut', a + 'see https://example.com/' + 'p'.repeat(80) + ' ' + 'c '.repeat(3000), 'a[target]'],
    ['italics whose end is past the cut', a + '*it ' + 'i '.repeat(30) + 'end* ' + 'c '.repeat(3000), 'em'],
    ['a table whose head is the last line kept', many(39, (i) => 'line ' + i) + '\n| a | b |\n|---|---|\n| 1 | 2 |\n' + many(100, (i) => 'more ' + i), 'table'],
    ['a fence still open at the cut', 'intro\n```js\n' + many(200, (i) => 'let x' + i + ' = ' + i + ';') + '\n```\nafter', 'pre'],
    ['a long code line stays whole', '```\n' + 'z'.repeat(9000) + '\n```\n' + many(50, (i) => 'p ' + i), 'pre'],
    ['a heading link inside the text', '[[#Far heading]]\n' + many(100, (i) => 'line ' + i) + '\n## Far heading', 'a.wikilink:not(.missing)'],
    ['footnotes defined past the cut', 'a mark[^n]\n' + many(100, (i) => 'line ' + i) + '\n[^n]: the note', 'sup.fn-ref'],
  ];
  const got = await t.page.evaluate((list) => import('/text/markdown.js').then(async ({ engineReady, leadOf, md, mdContext }) => (await engineReady, list).map(([, text, want]) => {
    const lead = leadOf(text);
    const full = md(text);
    const part = md(lead, null, false, mdContext(text));
    const kids = [...part.children];
    const same = kids.slice(0, -1).every((el, k) => el.outerHTML === full.children[k].outerHTML);
    const last = kids[kids.length - 1];
    const lastFull = full.children[kids.length - 1];
    return {
      cut: lead.length < text.length,
      short: lead.length < 12000,
      prefix: full.textContent.startsWith(part.textContent),
      same,
      lastBegins: lastFull.localName === last.localName && lastFull.textContent.startsWith(last.textContent),
      holds: !!part.querySelector(want),
      lines: lead.split('\n').length,
    };
  })), cases.map(([n, text, want]) => [n, text, want]));
  cases.forEach(([name], i) => {
    const g = got[i];
    assert.ok(g.cut && g.short, name + ': cut short');
    assert.ok(g.same, name + ': every block but the last renders as in the whole text');
    assert.ok(g.lastBegins, name + ': the last block begins as in the whole text');
    assert.ok(g.prefix, name + ': the text shown begins the whole text');
    assert.ok(g.holds, name + ': it shows what the whole text has there');
    assert.ok(g.lines <= 45, name + ': ' + g.lines + ' lines');
  });
  await t.close();
});

test('Home draws a 5,000-line card from its beginning; Show more and its task boxes use the whole text', async () => {
  const t = await fresh();
  const p = t.page;
  const body = '- [ ] first task\n' + Array.from({ length: 5000 }, (_, i) => '- line ' + i).join('\n') + '\n- [ ] last task';
  const page = await makePage(p, 'Long list', body);
  await reload(p);
  await p.evaluate(() => { location.hash = '#/'; });
  const card = p.locator('.main .note', { hasText: 'Long list' });
  await card.locator('.note-body li').first().waitFor();
  const shown = await card.locator('.note-body li').count();
  assert.ok(shown < 100, 'the clamped card renders ' + shown + ' lines');
  await card.getByRole('button', { name: 'Show more' }).click();
  await card.getByRole('button', { name: 'Show less' }).waitFor();
  assert.equal(await card.locator('.note-body li').count(), 5002, 'opened, it shows every line');
  assert.equal(await card.getByRole('checkbox', { name: 'last task' }).count(), 1);
  // A box ticked on the card changes its own line of the page.
  await card.getByRole('checkbox', { name: 'first task' }).check();
  await p.waitForFunction(async (id) => {
    const r = await fetch('/api/notes/' + id, { headers: { 'X-Tarn': '1' } });
    return r.ok && (await r.json()).body.startsWith('- [x] first task\n- line 0');
  }, page.id);
  await t.close();
});
