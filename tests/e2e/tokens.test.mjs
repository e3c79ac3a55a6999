// Access tokens made and revoked in the settings view and used from a script (Node's fetch to
// the loopback server), and signing out through the provider's own end-session page back to
// Tarn's sign-in screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { useStack, expectSoon, callsDone, signIn, axeCheck, shot, apiFrom, makePage } from './harness.mjs';

const { stack, fresh } = useStack({ user: 'tokens' });

// Opens the settings signed in as a fresh person, so each test has a notebook of its own.
async function freshSettings(options = {}) {
  const t = await fresh(options);
  await t.page.goto(stack.base + '/#/settings');
  await t.page.getByRole('heading', { name: 'Access tokens' }).waitFor();
  return t;
}

// Calls the API as a script would: a bearer token, no cookie, no X-Tarn header.
async function bearer(token, method, path, body) {
  const init = { method, headers: { Authorization: 'Bearer ' + token } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(stack.base + path, init);
  const text = await res.text();
  return { status: res.status, headers: res.headers, data: text ? JSON.parse(text) : {} };
}

// Gives the day n days after the time ms as the browser's en-US short date, as in "Jan 19, 2027".
function dayAfter(ms, n) {
  return new Date(ms + n * 86400e3).toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

// Makes a token through the settings form and gives the token text shown once.
async function makeToken(p, name, access, expiry) {
  const form = p.getByRole('form', { name: 'New access token' });
  await form.getByLabel('Name').fill(name);
  await form.getByLabel('Access').selectOption({ label: access });
  await form.getByLabel('Expires after').selectOption({ label: expiry });
  const made = p.waitForResponse((r) => r.url().endsWith('/api/tokens') && r.request().method() === 'POST');
  await form.getByRole('button', { name: 'Create token' }).click();
  assert.equal((await made).status(), 201);
  const value = p.getByRole('textbox', { name: 'The new token ' + name });
  await value.waitFor();
  return value.inputValue();
}

// Gives the rows of the token list as { name, text } in the order shown.
async function rows(p) {
  const list = p.getByRole('list', { name: 'Your tokens' });
  return list.locator('.token-row').evaluateAll((els) => els.map((el) => ({
    name: el.querySelector('.token-name').textContent, text: el.textContent,
  })));
}

test('a token made in the settings reads with Bearer alone, a read token may not change, Revoke ends it', async () => {
  const t = await freshSettings();
  const p = t.page;
  await makePage(p, 'Garden plan', 'tomatoes');

  const before = Date.now();
  const token = await makeToken(p, 'backup script', 'Read only', '30 days');
  assert.match(token, /^tarn_[0-9a-f]{32}_[A-Za-z0-9_-]{43}$/, 'its notebook, then 32 random bytes');
  await p.getByText('Copy it now: it will not be shown again.').waitFor();
  await p.getByRole('button', { name: 'Copy' }).waitFor();
  assert.equal(await p.getByRole('form', { name: 'New access token' }).getByLabel('Name').inputValue(), '',
    'the form is ready for the next token');

  // The list shows it without the token, with its scope and dates, and it was never used.
  await p.getByRole('button', { name: 'Revoke backup script' }).waitFor();
  let shown = await rows(p);
  assert.equal(shown.length, 1);
  assert.equal(shown[0].name, 'backup script');
  assert.match(shown[0].text, /Read only/);
  assert.match(shown[0].text, /Never used/);
  const in30 = dayAfter(before, 30);
  assert.ok(shown[0].text.includes('Expires ' + in30), shown[0].text + ' names ' + in30);
  assert.ok(!shown[0].text.includes(token), 'the list never shows the token');

  // A script with the token: reading needs no X-Tarn header; a change is refused.
  let r = await bearer(token, 'GET', '/api/notes');
  assert.equal(r.status, 200);
  assert.deepEqual(r.data.notes.map((n) => n.title), ['Garden plan']);
  r = await bearer(token, 'POST', '/api/notes', { title: 'From a script', body: '', parent: '' });
  assert.equal(r.status, 403);
  assert.equal(r.data.error, 'This token may only read');
  assert.equal((await apiFrom(p, 'GET', '/api/notes')).data.total, 1, 'the refused change made nothing');

  // Once used, the list tells when, to the hour.
  await p.reload();
  await p.getByRole('button', { name: 'Revoke backup script' }).waitFor();
  shown = await rows(p);
  assert.match(shown[0].text, /Last used [A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2} (AM|PM)/);

  // Revoke asks first; Cancel keeps it working.
  await p.getByRole('button', { name: 'Revoke backup script' }).click();
  const ask = p.getByRole('dialog', { name: 'Revoke "backup script"?' });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await expectSoon(async () => assert.equal((await bearer(token, 'GET', '/api/notes')).status, 200, 'Cancel keeps the token'));
  await p.getByRole('button', { name: 'Revoke backup script' }).click();
  const gone = p.waitForResponse((r) => r.url().includes('/api/tokens/') && r.request().method() === 'DELETE');
  await ask.getByRole('button', { name: 'Revoke' }).click();
  assert.equal((await gone).status(), 200);
  await p.getByText('No tokens yet.').waitFor();
  r = await bearer(token, 'GET', '/api/notes');
  assert.equal(r.status, 401);
  assert.equal(r.headers.get('www-authenticate'), 'Bearer error="invalid_token"');
  await t.close();
});

test('a read-write token may change; each expiry is offered and listed; the list is oldest first', async () => {
  const t = await freshSettings();
  const p = t.page;
  const made = Date.now();
  const cases = [
    // name, access, expiry, what the list says of the expiry
    ['sync', 'Read and write', 'Never', 'Never expires'],
    ['quarterly', 'Read only', '90 days', 'Expires ' + dayAfter(made, 90)],
    ['yearly', 'Read and write', 'A year', 'Expires ' + dayAfter(made, 365)],
  ];
  const tokens = {};
  for (const [name, access, expiry] of cases) tokens[name] = await makeToken(p, name, access, expiry);
  await p.getByRole('button', { name: 'Revoke yearly' }).waitFor();
  const shown = await rows(p);
  assert.deepEqual(shown.map((s) => s.name), cases.map((c) => c[0]));
  for (const [i, [name, access, , expiry]] of cases.entries()) {
    assert.ok(shown[i].text.includes(access), name + ': ' + shown[i].text);
    assert.ok(shown[i].text.includes(expiry), name + ': ' + shown[i].text + ' names ' + expiry);
  }
  // What the server holds agrees: scope and expiry as chosen.
  const held = (await apiFrom(p, 'GET', '/api/tokens')).data.tokens;
  assert.deepEqual(held.map((x) => [x.name, x.scope, x.expires === null]),
    [['sync', 'read-write', true], ['quarterly', 'read', false], ['yearly', 'read-write', false]]);

  const r = await bearer(tokens.sync, 'POST', '/api/notes', { title: 'From a script', body: 'hello', parent: '' });
  assert.equal(r.status, 201);
  const titles = (await apiFrom(p, 'GET', '/api/notes')).data.notes.map((n) => n.title);
  assert.deepEqual(titles, ['From a script']);

  // A token cannot make tokens, even a read-write one.
  assert.equal((await bearer(tokens.sync, 'POST', '/api/tokens', { name: 'x', scope: 'read', expires_days: 0 })).status, 403);
  await t.close();
});

test('Revoke by keyboard: the focus goes to the next token\'s Revoke, and to the name once none is left', async () => {
  const t = await freshSettings();
  const p = t.page;
  for (const name of ['first', 'second']) await makeToken(p, name, 'Read only', '30 days');
  await p.getByRole('button', { name: 'Revoke second' }).waitFor();
  // Where the focus is, once it has settled.
  const focused = (want) => expectSoon(async () => assert.equal(await p.evaluate(() => {
    const e = document.activeElement;
    return e.getAttribute('aria-label') || e.id;
  }), want));
  for (const [name, next] of [['first', 'Revoke second'], ['second', 'token-name']]) {
    // The list is drawn again as replies come: the Revoke is focused in the last one.
    await callsDone(p);
    await p.getByRole('button', { name: 'Revoke ' + name }).focus();
    await p.keyboard.press('Enter');
    await p.getByRole('dialog', { name: 'Revoke "' + name + '"?' }).getByRole('button', { name: 'Revoke' }).press('Enter');
    await p.getByRole('button', { name: 'Revoke ' + name }).waitFor({ state: 'detached' });
    await focused(next);
  }
  await t.close();
});

test('the form tells what is wrong in words and keeps what was typed', async () => {
  const t = await freshSettings();
  const p = t.page;
  const form = p.getByRole('form', { name: 'New access token' });
  const problem = p.locator('.token-problem[role="alert"]');
  // The refusals below are expected replies, which the browser reports as failed resources.
  t.allow(/status of (400|500)/);
  // An empty name is told before asking the server.
  await form.getByRole('button', { name: 'Create token' }).click();
  await problem.getByText('A token needs a name').waitFor();
  // The server's refusal is shown as it words it; the name stays to be mended.
  const long = 'n'.repeat(101);
  await form.getByLabel('Name').evaluate((el, v) => { el.removeAttribute('maxlength'); el.value = v; }, long);
  await form.getByRole('button', { name: 'Create token' }).click();
  await problem.getByText("A token's name may be at most 100 bytes of text").waitFor();
  assert.equal(await form.getByLabel('Name').inputValue(), long);
  assert.deepEqual((await apiFrom(p, 'GET', '/api/tokens')).data.tokens, []);
  // A list that cannot be read says so.
  await p.route('**/api/tokens', (route) => route.request().method() === 'GET'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Could not read your tokens"}' })
    : route.continue());
  await p.reload();
  await p.getByText('Could not load your tokens: Could not read your tokens').waitFor();
  await t.close();
});

test('a tokens file that cannot be read revokes its tokens and the settings say so', async () => {
  const t = await freshSettings();
  // The stream of changes comes back while the server restarts, which the browser reports.
  t.allow(/ERR_CONNECTION_REFUSED/);
  const p = t.page;
  const token = await makeToken(p, 'nightly', 'Read only', 'Never');
  // The token names its notebook's folder, where its file is; a flipped byte, read by the
  // next server.
  const file = join(stack.dir, 'data', 'users', token.slice(5, 37), 'tokens');
  // The open tab's event stream tries to come back while the server is down.
  t.allow(/net::ERR_CONNECTION_REFUSED/);
  await stack.stopTarn();
  const data = await readFile(file);
  data[40] ^= 1;
  await writeFile(file, data);
  await stack.startTarn();
  await p.reload();
  const notice = p.getByRole('status').filter({ hasText: 'Your access tokens could not be read, so they were revoked on ' });
  await notice.waitFor();
  await p.getByText('No tokens yet.').waitFor();
  assert.equal((await bearer(token, 'GET', '/api/notes')).status, 401);
  await axeCheck(p, 'settings with revoked tokens');
  // A new token works, and the notice goes.
  const again = await makeToken(p, 'nightly again', 'Read only', 'Never');
  await notice.waitFor({ state: 'detached' });
  assert.equal((await bearer(again, 'GET', '/api/notes')).status, 200);
  await t.close();
});

test('the settings with tokens pass axe in both themes and at 390 px', async () => {
  for (const [colorScheme, width] of [['light', 1280], ['dark', 1280], ['light', 390], ['dark', 390]]) {
    const t = await freshSettings({ colorScheme, width });
    const p = t.page;
    await makeToken(p, 'phone', 'Read only', 'Never');
    await p.getByRole('button', { name: 'Revoke phone' }).waitFor();
    await axeCheck(p, `settings with tokens, ${colorScheme} ${width}`);
    // Nothing sticks out sideways at the narrow width.
    const wide = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(wide, 0, `no sideways scroll at ${colorScheme} ${width}`);
    await shot(p, `tokens-${colorScheme}-${width}`, { fullPage: true });
    await t.close();
  }
});

test('Sign out ends the provider session too and comes back to "You are signed out."', async () => {
  for (const button of ['Sign out', 'Sign out everywhere']) {
    const t = await freshSettings();
    const p = t.page;
    const ended = p.waitForRequest((r) => r.url().startsWith(stack.issuer + '/session/end?'));
    const back = p.waitForResponse((r) => r.url() === stack.base + '/?signin=signedout');
    await p.locator('.main').getByRole('button', { name: button, exact: true }).click();
    if (button === 'Sign out everywhere') {
      await p.getByRole('dialog', { name: 'Sign out everywhere?' }).getByRole('button', { name: 'Sign out everywhere' }).click();
    }
    const end = new URL((await ended).url());
    assert.equal(end.searchParams.get('client_id'), 'tarn');
    assert.equal(end.searchParams.get('post_logout_redirect_uri'), stack.base + '/?signin=signedout');
    assert.equal((await back).status(), 200, button);
    const notice = p.getByRole('status').filter({ hasText: 'You are signed out.' });
    await notice.waitFor();
    await p.getByRole('link', { name: 'Continue with Authentik' }).waitFor();
    assert.equal(new URL(p.url()).search, '', 'the reason is taken out of the address');
    assert.equal(await p.getByRole('alert').count(), 0, 'signing out is not told as trouble');
    assert.equal((await apiFrom(p, 'GET', '/api/me')).status, 401);
    await axeCheck(p, 'signed-out screen after ' + button);
    if (button === 'Sign out') await shot(p, 'signed-out-light-1280');
    // Signing in again works from here.
    await signIn(p, stack, t.user);
    await t.close();
  }
});

test('the form shows every Access and expiry choice whole, at 1280 and 390 px, and a long name at 1280', async () => {
  for (const width of [1280, 390]) {
    const t = await freshSettings({ width, height: 800 });
    const form = t.page.getByRole('form', { name: 'New access token' });
    await expectFits(form.getByLabel('Access'), `the Access choice at ${width} px`);
    await expectFits(form.getByLabel('Expires after'), `the expiry choice at ${width} px`);
    if (width > 600) {
      await expectFits(form.getByLabel('Name'), `a name of 40 characters at ${width} px`,
        'Backup script of the small office server');
    }
    await t.close();
  }
});

// Waits until a field is as wide as what it shows needs: a choice list as wide as the browser
// makes one of its own width for its longest choice, a text box as wide as text in its font
// and padding.
function expectFits(field, what, text) {
  return expectSoon(async () => {
    const { has, need } = await field.evaluate((el, s) => {
      if (el.tagName === 'SELECT') {
        const own = el.cloneNode(true);
        own.removeAttribute('id');
        Object.assign(own.style, { position: 'absolute', visibility: 'hidden', width: 'auto', minWidth: '0', font: getComputedStyle(el).font });
        document.body.appendChild(own);
        const needed = own.offsetWidth;
        own.remove();
        return { has: el.offsetWidth, need: needed };
      }
      const cs = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      return { has: el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight), need: ctx.measureText(s).width };
    }, text);
    assert.ok(need <= has, `${what}: it needs ${need.toFixed(0)} px and has ${has.toFixed(0)} px`);
  });
}
