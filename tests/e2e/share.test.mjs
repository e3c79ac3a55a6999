// Shared links in the browser: the owner's "Share…" dialog and the settings' list, and what a
// visitor sees in a second browser context with no session: the page and its subtree, links in
// and out, attachments with and without the share's leave, the end of a stopped link, and
// hostile texts through the visitor's renderer.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, expectSoon, axeCheck, shot, apiFrom, makePage, pageAction } from './harness.mjs';

const { stack, fresh, open } = useStack({ user: 'sharer' });

// A one-pixel PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
// What the browser says of a document or call answered 404, which a dead link is.
const NOT_FOUND = [/status of 404/];

// Uploads the PNG as an attachment and gives its ID.
function uploadPNG(p) {
  return p.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const r = await fetch('/api/files', {
      method: 'POST', body: bytes,
      headers: { 'X-Tarn': '1', 'X-Tarn-Name': 'dot.png', 'Content-Type': 'image/png' },
    });
    return (await r.json()).id;
  }, PNG);
}

test('a page shared with its subpages shows to a visitor without a session, and a stopped link ends', async () => {
  const t = await fresh();
  const p = t.page;
  const file = await uploadPNG(p);
  const guide = await makePage(p, 'Guide', `See [[Child]] and [[Secret]] #plans\n\n![dot](/api/files/${file})`);
  const child = await makePage(p, 'Child', 'child text', guide.id);
  const hostile = '<img src=x onerror=alert(1)> & "</a>';
  await makePage(p, hostile, '<script>alert(2)</script>', child.id);
  await makePage(p, 'Secret', 'private text');
  await p.goto(stack.base + '/#/p/' + guide.id);
  await p.getByRole('heading', { name: 'Guide' }).or(p.locator('.title-input')).first().waitFor();
  await pageAction(p, 'Share…');
  const dialog = p.getByRole('dialog', { name: 'Share "Guide"' });
  await dialog.getByText('This page is not shared.').waitFor();
  await dialog.getByLabel('This page and its subpages').check();
  await dialog.getByLabel('Show the attachments of the shared pages').check();
  await dialog.getByLabel('Link works for').selectOption({ label: '30 days' });
  await dialog.getByRole('button', { name: 'Create link' }).click();
  // The link's box comes with the notice that shows it, holding the link from the start.
  await dialog.getByRole('status').filter({ hasText: 'Your new link' }).waitFor();
  const url = await dialog.getByRole('textbox', { name: 'The new link' }).inputValue();
  assert.match(url, new RegExp('^' + stack.base + '/s/[0-9a-f]{32}_[A-Za-z0-9_-]{43}$'));
  await expectSoon(async () => assert.match(await dialog.locator('.share-row').textContent(),
    /This page and its subpages.*Attachments.*Never opened.*Expires/));
  await axeCheck(p, 'share dialog');
  await shot(p, 'share-dialog-light-1280');

  const v = await open({ allow: NOT_FOUND });
  const vp = v.page;
  await vp.goto(url);
  const text = vp.locator('.shared-page .md');
  await vp.getByRole('heading', { level: 1, name: 'Guide' }).waitFor();
  const tree = vp.getByRole('navigation', { name: 'Shared pages' });
  await expectSoon(async () => assert.deepEqual(await tree.getByRole('link').allTextContents(), ['Guide', 'Child', hostile]));
  assert.equal(await vp.locator('img:not(.md-img img)').count(), 0, 'a title stays text');
  await text.getByRole('link', { name: 'Child' }).waitFor();
  // The page outside the share and the tag are their text, nothing more.
  assert.equal(await text.getByRole('link', { name: 'Secret' }).count(), 0);
  assert.equal(await text.getByRole('link', { name: /plans/ }).count(), 0);
  assert.match(await text.textContent(), /Secret.*#plans/);
  await expectSoon(async () => assert.equal(await text.locator('img').evaluate((img) => img.naturalWidth), 1));
  assert.match(await text.locator('img').getAttribute('src'), /^\/s\/[^/]+\/files\/[0-9a-f]+$/);
  const cookies = await v.context.cookies();
  assert.deepEqual(cookies, [], 'a visit sets no cookie');
  await axeCheck(vp, 'shared view');
  await shot(vp, 'shared-light-1280');

  // Embeds through the engine and its forms: a shared page's text comes through the link, a
  // page outside the share is "not shared".
  await vp.evaluate(async () => {
    const { parse, build } = await import('/text/engine.js');
    await import('/text/forms/index.js');
    const { forVisitor } = await import('/text/shared.js');
    const env = { tarn: {} };
    const root = document.createElement('div');
    root.className = 'md embeds-shown';
    build(parse('![[Child]]\n\n![[Secret]]', env), env, root);
    document.querySelector('.shared-page').append(forVisitor(root, true));
  });
  const embeds = vp.locator('.embeds-shown');
  await embeds.getByRole('group', { name: 'Embedded: Child' }).getByText('child text').waitFor();
  await expectSoon(async () => assert.match(await embeds.textContent(), /not shared/));
  assert.doesNotMatch(await embeds.textContent(), /Secret|private/);
  await embeds.evaluate((el) => el.remove());

  await text.getByRole('link', { name: 'Child' }).click();
  await vp.getByRole('heading', { level: 1, name: 'Child' }).waitFor();
  await tree.getByRole('link', { name: hostile }).click();
  await vp.getByRole('heading', { level: 1, name: hostile }).waitFor();
  await expectSoon(async () => assert.equal(await text.textContent(), '<script>alert(2)</script>'));
  await tree.getByRole('link', { name: 'Child' }).click();
  await vp.getByRole('heading', { level: 1, name: 'Child' }).waitFor();
  await expectSoon(async () => assert.equal(await tree.getByRole('link', { name: 'Child' }).getAttribute('aria-current'), 'page'));
  // A page of the notebook named in the address is not reached through the link.
  const secret = (await apiFrom(p, 'GET', '/api/notes?q=Secret')).data.notes[0];
  await vp.goto(url + '#/p/' + secret.id);
  await vp.getByRole('heading', { level: 1, name: 'This page is not shared' }).waitFor();

  // The owner sees the link was opened, and stops it.
  await dialog.getByRole('button', { name: 'Close' }).click();
  await pageAction(p, 'Share…');
  await expectSoon(async () => assert.match(await dialog.locator('.share-row').textContent(), /Last opened/));
  await dialog.getByRole('button', { name: /^Stop sharing/ }).click();
  await p.getByRole('dialog', { name: 'Stop sharing?' }).getByRole('button', { name: 'Stop sharing' }).click();
  await dialog.getByText('This page is not shared.').waitFor();
  await vp.goto(url);
  await vp.getByRole('heading', { level: 1, name: 'This link does not work any more' }).waitFor();
  await v.close();
  await t.close();
});

test('without attachments, on a phone in the dark, a page alone; the settings list every link; hostile texts stay text', async () => {
  const t = await fresh();
  const p = t.page;
  const file = await uploadPNG(p);
  const solo = await makePage(p, 'Solo', `![dot](/api/files/${file})\n\n[the file](/api/files/${file})\n\n[[Elsewhere]]`);
  const sub = await makePage(p, 'Under', 'not shared', solo.id);
  const made = await apiFrom(p, 'POST', '/api/shares', { page: solo.id, subpages: false, files: false, expires_days: 0 });
  assert.equal(made.status, 201);

  const v = await open({ allow: NOT_FOUND, width: 390, height: 800, colorScheme: 'dark' });
  const vp = v.page;
  await vp.goto(made.data.url);
  await vp.getByRole('heading', { level: 1, name: 'Solo' }).waitFor();
  const text = vp.locator('.shared-page .md');
  await expectSoon(async () => assert.equal(await text.getByText('Attachment not shared').count(), 2));
  assert.equal(await text.locator('img').count(), 0);
  assert.equal(await vp.getByRole('navigation', { name: 'Shared pages' }).isVisible(), false, 'one page needs no tree');
  assert.equal(await vp.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await axeCheck(vp, 'shared view, dark, phone');
  await shot(vp, 'shared-dark-390');
  await vp.goto(made.data.url + '#/p/' + sub.id);
  await vp.getByRole('heading', { level: 1, name: 'This page is not shared' }).waitFor();

  // Hostile texts through the visitor's renderer: nothing but text, links inside the share, and
  // the share's own file addresses.
  const broken = await vp.evaluate(async () => {
    const { md } = await import('/text/markdown.js');
    const { forVisitor } = await import('/text/shared.js');
    const pieces = ['[[Solo]]', '[[Elsewhere]]', '[[Solo|x"><img src=x onerror=alert(1)>]]', '#tag', '<script>alert(1)</script>',
      '![a](/api/files/abc)', '[f](/api/files/abc)', '[j](javascript:alert(1))', '![x](https://evil.example/p.png)',
      '<img src=x onerror=alert(1)>', '[[#Heading]]', '```\n<b>\n```', '| a | b |\n|---|---|\n| [[Secret]] | #t |',
      '[^1]\n\n[^1]: note [[Elsewhere]]', '- [ ] task [[Solo]]', '> quote <iframe src=/api/notes>', 'https://example.com/x?a=<b>',
      '**[[Solo]]**', '~~#x~~', '`[[Solo]]`', '[a](#/tag/x)', '[b](#/link/Secret)', '[c](/api/notes)', '\u202e[[Solo]]'];
    let seed = 7;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const texts = [...pieces];
    for (let i = 0; i < 200; i++) {
      let s = '';
      for (let j = 0; j < 6; j++) s += pieces[Math.floor(rand() * pieces.length)] + (rand() < 0.3 ? '\n' : ' ');
      texts.push(s);
    }
    const base = location.pathname.replace(/\/+$/, '');
    const out = [];
    for (const text of texts) {
      const root = forVisitor(md(text, null, true), false);
      for (const el of root.querySelectorAll('*')) {
        const tag = el.tagName.toLowerCase();
        if (['script', 'iframe', 'object', 'embed', 'style', 'link', 'form'].includes(tag)) out.push(text + ': ' + tag);
        for (const a of el.attributes) if (/^on/i.test(a.name) || a.name === 'style') out.push(text + ': ' + tag + ' ' + a.name);
        if (tag === 'img') out.push(text + ': a picture the share does not serve: ' + el.getAttribute('src'));
        const href = el.getAttribute('href');
        if (tag === 'a' && href !== null) {
          const inside = /^#\/p\/[^/]+/.test(href) || (href.startsWith('#') && !href.startsWith('#/'));
          const outside = /^https?:\/\//.test(href) && el.getAttribute('target') === '_blank';
          const filed = href.startsWith(base + '/files/');
          if (!inside && !outside && !filed) out.push(text + ': href ' + href);
        }
      }
    }
    return out;
  });
  assert.deepEqual(broken, []);

  // With subpages, a phone shows the tree folded above the page.
  const tree = await apiFrom(p, 'POST', '/api/shares', { page: solo.id, subpages: true, files: false, expires_days: 1 });
  assert.equal(tree.status, 201);
  await vp.goto(tree.data.url);
  await vp.getByRole('heading', { level: 1, name: 'Solo' }).waitFor();
  const fold = vp.getByRole('navigation', { name: 'Shared pages' }).locator('details');
  await expectSoon(async () => assert.equal(await fold.evaluate((d) => d.open), false));
  await fold.getByText('Pages of this share').click();
  await fold.getByRole('link', { name: 'Under' }).click();
  await vp.getByRole('heading', { level: 1, name: 'Under' }).waitFor();
  assert.equal((await apiFrom(p, 'DELETE', '/api/shares/' + tree.data.id)).status, 200);

  // Settings list every link of the notebook, with what each shares.
  await p.goto(stack.base + '/#/settings');
  const card = p.locator('.card', { has: p.getByRole('heading', { name: 'Shared links' }) });
  await expectSoon(async () => assert.match(await card.locator('.share-row').textContent(), /Solo.*This page alone.*Never expires/));
  await card.getByRole('button', { name: /^Stop sharing Solo/ }).click();
  await p.getByRole('dialog', { name: 'Stop sharing?' }).getByRole('button', { name: 'Stop sharing' }).click();
  await card.getByText('No shared links.').waitFor();
  await v.close();
  await t.close();
});
