// The toolkit inside the real page: the element builder, the API call's errors, toasts,
// dialogs and their focus, dates, and storage that never throws.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon } from './harness.mjs';

const { stack, open, t } = useStack({
  signedIn: { user: 'erin', allow: [/Failed to load resource/] },
  // The toolkit's exports as names of the page, for the checks below.
  setup: (p) => p.evaluate(async () =>
    Object.assign(window, await import('/core/toolkit.js'), await import('/core/api.js'))),
});

test('h and fill build elements from props and nested children', async () => {
  const r = await t.page.evaluate(() => {
    let clicks = 0;
    const el = h('div', {
      class: 'a b', id: 'x', hidden: true, title: null, 'data-n': 0, skip: false, onclick: () => clicks++,
    }, 'one', [null, false, ['two', [h('b', null, 3)]]], 4);
    el.click();
    const sel = h('select', { value: 'b' }, h('option', { value: 'a' }, 'A'), h('option', { value: 'b' }, 'B'));
    const box = h('input', { type: 'checkbox', checked: true });
    fill(el, [['new'], null, h('i', null, '<b>')]);
    return {
      attrs: [el.className, el.id, el.getAttribute('hidden'), el.hasAttribute('title'), el.getAttribute('data-n'), el.hasAttribute('skip')],
      clicks, sel: sel.value, checked: box.checked, html: el.innerHTML,
    };
  });
  assert.deepEqual(r.attrs, ['a b', 'x', '', false, '0', false]);
  assert.equal(r.clicks, 1);
  assert.equal(r.sel, 'b', 'value is set after the children');
  assert.equal(r.checked, true);
  assert.equal(r.html, 'new<i>&lt;b&gt;</i>', 'text is always text');
});

test('icons come from one table in one line style, and builders carry their classes', async () => {
  const r = await t.page.evaluate(() => {
    const names = ['fin', 'notes', 'home', 'today', 'journal', 'pin', 'tag', 'trash', 'edit', 'restore',
      'clock', 'view', 'download', 'search', 'link', 'move', 'settings', 'out', 'menu', 'close', 'add',
      'check', 'dark', 'alert', 'lock', 'prev', 'next', 'chev', 'more'];
    const drawn = names.filter((n) => icon(n).querySelector('svg').childElementCount > 0);
    const svg = icon('home', 16).querySelector('svg');
    return {
      drawn: drawn.length, total: names.length, unknown: icon('nope').querySelector('svg').childElementCount,
      style: ['fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'viewBox', 'class'].map((a) => svg.getAttribute(a)),
      hidden: icon('home').getAttribute('aria-hidden'),
      btn: [btn('Go', 'add', null).className, btn('Go', null, null, 'btn').className, btn('Go', 'add').querySelectorAll('svg').length],
      badge: [badge('x').className, badge('x', 'accent').className],
      skeleton: (() => {
        const s = skeleton();
        return [s.className, s.getAttribute('role'), s.getAttribute('aria-busy'), s.textContent,
          [...s.querySelectorAll('.skeleton')].map((b) => b.className).join()];
      })(),
      empty: emptyState('notes', 'Nothing', 'Here', btn('Act')).className,
      brand: brand().textContent,
    };
  });
  assert.equal(r.drawn, r.total, 'every icon of the table has a drawing');
  assert.equal(r.unknown, 0);
  assert.deepEqual(r.style, ['none', 'currentColor', '1.75', 'round', 'round', '0 0 24 24', 'icon icon-16']);
  assert.equal(r.hidden, 'true');
  assert.deepEqual(r.btn, ['ghost', 'btn', 1]);
  assert.deepEqual(r.badge, ['badge', 'badge badge-accent']);
  assert.deepEqual(r.skeleton, ['card', 'status', 'true', 'Loading',
    'skeleton w60,skeleton w100,skeleton w90,skeleton w100,skeleton w75']);
  assert.equal(r.empty, 'empty');
  assert.equal(r.brand, 'Tarn');
});

test('api: the header on every request, and the error messages and marks', async () => {
  const p = t.page;
  let header = '';
  await p.route('**/api/me', async (route) => {
    header = route.request().headers()['x-tarn'];
    await route.continue();
  });
  await p.route('**/api/t502', (route) => route.fulfill({ status: 502, body: '<html>bad</html>', contentType: 'text/html' }));
  await p.route('**/api/tempty', (route) => route.fulfill({ status: 200, body: '' }));
  await p.route('**/api/toff', (route) => route.abort('connectionrefused'));
  const r = await p.evaluate(async () => {
    const out = {};
    const grab = async (name, fn) => {
      try {
        out[name] = { ok: await fn() };
      } catch (e) {
        out[name] = { message: e.message, status: e.status, data: e.data, offline: !!e.offline };
      }
    };
    await grab('me', () => api('GET', '/api/me'));
    await grab('bad', () => api('GET', '/api/t502'));
    await grab('empty', () => api('GET', '/api/tempty'));
    await grab('offline', () => api('GET', '/api/toff'));
    await grab('missing', () => api('GET', '/api/notes/nope'));
    await grab('refused', () => api('POST', '/api/notes', {}));
    return out;
  });
  assert.equal(header, '1');
  assert.equal(r.me.ok.name, 'erin');
  assert.deepEqual(r.bad, { message: 'Bad Gateway', status: 502, data: {}, offline: false });
  assert.deepEqual(r.empty, { ok: {} });
  assert.equal(r.offline.message, 'Could not reach Tarn. Check your connection.');
  assert.equal(r.offline.offline, true);
  assert.equal(r.offline.status, undefined);
  assert.equal(r.missing.message, 'Page not found');
  assert.equal(r.missing.status, 404);
  assert.equal(r.refused.message, 'A page needs a title or some text');
  assert.equal(r.refused.status, 400);
  await p.unrouteAll();
});

test('act turns failures into error toasts, but never a 401', async () => {
  const p = t.page;
  await p.route('**/api/t401', (route) => route.fulfill({ status: 401, body: '{"code":"","error":"Sign in required"}' }));
  const r = await p.evaluate(async () => {
    const hooked = [];
    const keep = setOnSignedOut(() => hooked.push('401'));
    const a = await act(async () => { throw new Error('it broke'); })();
    await act(() => api('GET', '/api/t401'))();
    setOnSignedOut(keep);
    const toasts = [...document.querySelectorAll('.toast')].map((el) => [el.className, el.getAttribute('role'), el.textContent]);
    document.querySelectorAll('.toast').forEach((el) => el.remove());
    return { a, hooked, toasts, live: document.querySelector('.toasts').getAttribute('aria-live') };
  });
  await p.unrouteAll();
  assert.equal(r.a, undefined);
  assert.deepEqual(r.hooked, ['401']);
  assert.deepEqual(r.toasts, [['toast toast-error', 'alert', 'it broke']]);
  assert.equal(r.live, 'polite');
});

test('toasts stay 3000, 6000 or 7000 ms, and an action removes its toast and runs', async () => {
  const r = await t.page.evaluate(() => {
    const delays = [];
    const keep = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => {
      delays.push(ms);
      return keep(fn, ms, ...rest);
    };
    let undone = 0;
    toast('plain');
    toast('bad', true);
    const withAction = toast('moved', false, { label: 'Undo', fn: () => undone++ });
    window.setTimeout = keep;
    withAction.querySelector('.toast-act').click();
    const left = document.querySelectorAll('.toast').length;
    document.querySelectorAll('.toast').forEach((el) => el.remove());
    return { delays, undone, left, gone: withAction.isConnected };
  });
  assert.deepEqual(r.delays, [3000, 7000, 6000]);
  assert.equal(r.undone, 1);
  assert.equal(r.gone, false);
  assert.equal(r.left, 2);
});

test('two dialogs: Escape and Tab belong to the top one, focus returns on close', async () => {
  const p = t.page;
  await p.evaluate(() => {
    const opener = h('button', { id: 'opener', type: 'button' }, 'Open');
    document.getElementById('view').appendChild(opener);
    opener.focus();
    window.closeFirst = modal('First', h('div', null, h('input', { id: 'a1', 'aria-label': 'A' }), h('button', { id: 'a2' }, 'A2')));
    modal('Second', h('div', null, h('button', { id: 'b1' }, 'B1'), h('button', { id: 'b2', disabled: true }, 'B2'), h('button', { id: 'b3' }, 'B3')), { wide: true, sticky: true });
  });
  const focused = () => p.evaluate(() => document.activeElement.id);
  assert.equal(await focused(), 'b1');
  assert.equal(await p.evaluate(() => modalOpen()), true);
  await p.keyboard.press('Tab');
  await expectSoon(async () => assert.equal(await focused(), 'b3', 'a disabled button is skipped'));
  await p.keyboard.press('Tab');
  await expectSoon(async () => assert.equal(await focused(), 'b1', 'Tab wraps to the first'));
  await p.keyboard.press('Shift+Tab');
  await expectSoon(async () => assert.equal(await focused(), 'b3', 'Shift+Tab wraps to the last'));
  await p.mouse.click(5, 5); // the shade of a sticky dialog keeps it open
  await expectSoon(async () => assert.equal(await p.locator('.modal').count(), 2));
  const second = await p.evaluate(() => {
    const m = document.querySelectorAll('.modal')[1];
    return [m.className, m.getAttribute('role'), m.getAttribute('aria-modal'),
      document.getElementById(m.getAttribute('aria-labelledby')).textContent];
  });
  assert.deepEqual(second, ['modal wide', 'dialog', 'true', 'Second']);
  await p.keyboard.press('Escape');
  await expectSoon(async () => assert.equal(await p.locator('.modal').count(), 1, 'Escape closes only the top dialog'));
  assert.equal(await focused(), 'a1', 'focus goes back to where it was');
  await p.keyboard.press('Escape');
  await expectSoon(async () => assert.equal(await p.locator('.modal').count(), 0));
  assert.equal(await focused(), 'opener');
  assert.equal(await p.evaluate(() => modalOpen()), false);
  await p.evaluate(() => document.getElementById('opener').remove());
});

test('confirmDialog resolves true only when confirmed', async () => {
  const p = t.page;
  const ask = () => p.evaluate(() => {
    window.answer = confirmDialog('Delete?', 'It goes for good.', 'Delete page');
  });
  const result = () => p.evaluate(() => window.answer);

  await ask();
  const buttons = await p.locator('.modal .form-actions button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.className]));
  assert.deepEqual(buttons, [['Cancel', 'ghost'], ['Delete page', 'ghost danger']]);
  assert.equal(await p.locator('.modal .stack p.dim').textContent(), 'It goes for good.');
  await p.getByRole('button', { name: 'Delete page' }).click();
  await expectSoon(async () => assert.equal(await result(), true));

  await ask();
  await p.keyboard.press('Escape');
  await expectSoon(async () => assert.equal(await result(), false, 'Escape'));

  await ask();
  await p.mouse.click(5, 5);
  await expectSoon(async () => assert.equal(await result(), false, 'a press on the shade'));

  await p.evaluate(() => { window.answer = confirmDialog('Go?', 'Sure.', 'Go', 'No', false); });
  assert.equal(await p.getByRole('button', { name: 'Go', exact: true }).getAttribute('class'), 'btn');
  await p.getByRole('button', { name: 'No', exact: true }).click();
  await expectSoon(async () => assert.equal(await result(), false));
});

test('toasts that say the same thing are one toast', async () => {
  const r = await t.page.evaluate(() => {
    const cases = [
      ['the same message twice', [['Saved'], ['Saved']], 1],
      ['two messages', [['Saved'], ['Moved']], 2],
      ['the same words, one an error', [['Not saved', false], ['Not saved', true]], 2],
      ['an error repeated three times', [['Too long', true], ['Too long', true], ['Too long', true]], 1],
      ['toasts with an action stay apart', [['Moved', false, true], ['Moved', false, true]], 2],
    ];
    return cases.map(([name, calls, want]) => {
      document.querySelectorAll('.toast').forEach((el) => el.remove());
      for (const [m, bad, withAction] of calls) toast(m, bad, withAction ? { label: 'Undo', fn: () => {} } : undefined);
      const got = document.querySelectorAll('.toast').length;
      document.querySelectorAll('.toast').forEach((el) => el.remove());
      return [name, got, want];
    });
  });
  for (const [name, got, want] of r) assert.equal(got, want, name);
});

test('dates, days and small text helpers', async () => {
  const r = await t.page.evaluate(() => {
    const today = isoDay(new Date());
    return {
      add: [addDays('2024-02-28', 1), addDays('2024-02-29', 1), addDays('2024-01-01', -1), addDays('2024-03-30', 2), addDays('2024-10-26', 2)],
      isDay: ['2024-13-45', '2024-1-01', ' 2024-01-01', 'tomorrow'].map(isDay),
      labels: [dayLabel(today), dayLabel(addDays(today, -1))],
      other: dayLabel('1999-12-31').includes('1999'),
      hhmm: hhmm(new Date(2024, 0, 2, 7, 5)),
      parse: parseDay('2024-05-06').getHours(),
      cap: [cap('page not found'), cap(''), cap('élan')],
    };
  });
  assert.deepEqual(r.add, ['2024-02-29', '2024-03-01', '2023-12-31', '2024-04-01', '2024-10-28']);
  assert.deepEqual(r.isDay, [true, false, false, false]);
  assert.deepEqual(r.labels, ['Today', 'Yesterday']);
  assert.equal(r.other, true, 'another year shows its number');
  assert.equal(r.hhmm, '07:05');
  assert.equal(r.parse, 0);
  assert.deepEqual(r.cap, ['Page not found', '', 'Élan']);
});

test('store never throws, and keeps values in memory when storage is switched off', async () => {
  const off = await open({ noStorage: true });
  await off.page.goto(stack.base + '/');
  await off.page.getByRole('heading', { name: 'Your private notebook' }).waitFor();
  const r = await off.page.evaluate(async () => {
    const { store } = await import('/core/toolkit.js');
    store.set('k', 'v');
    const got = store.get('k');
    store.set('k', '');
    return [got, store.get('k'), store.get('never')];
  });
  assert.deepEqual(r, ['v', '', '']);
  await off.close();
});
