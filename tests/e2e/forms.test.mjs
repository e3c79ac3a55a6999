// The forms people bring from other notebooks, in the real page: properties, callouts, embeds
// of pages and files, named blocks, comments and maths, in both themes at a wide and a phone
// width, with the server's answers for the files they show.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, makePage, axeCheck, shot, expectSoon } from './harness.mjs';

// A small red square, as a picture attachment; an SVG drawing; a sound; a PDF.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAF0lEQVR42mP8z8BQz0AEYBxVSF+FAAhKDveksOjmAAAAAElFTkSuQmCC';
const SVG = "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'><script>alert(1)</script>" +
  "<rect width='40' height='20' fill='teal'/></svg>";
const PDF = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj ' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

const TRIP = [
  '# Trip', 'intro line', '## Day one', 'first day ^d1', '## Day two', 'second day', '- pack bags ^todo', '- book train',
].join('\n');

// The page on show: every form once, and a few of their edges.
const SHOWCASE = [
  '---', 'status: draft', 'tags: [travel, food]', 'created: 2027-01-04', 'done: true', 'people:', '  - Ann', '  - Bob', 'up: "[[Trip]]"', '---',
  '> [!tip] Pack light', '> One **bag** to carry.', '',
  '> [!warning]- Folded warning', '> hidden until opened', '',
  '> [!faq]+ Open question', '> > [!bug] Nested bug', '> > - inside a list', '',
  '> [!recipe]', '> unknown types are notes', '',
  'A paragraph with a name ^para1', '', 'See [[Trip#^d1]], [[Trip\\|the trip]] and [[#^para1]].', '',
  'Visible %%hidden remark%% text.', '', '%%', 'a whole hidden block', '%%', '',
  'Euler: $e^{i\\pi} + 1 = 0$ and a refused one: $\\frac{1}{$.', '',
  '$$', '\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}', '$$', '',
  '![[Trip#Day two]]', '', '![[Trip#^d1]]', '', '![[Nowhere]]', '', '![[Loop]]', '', '![[Deep 1]]', '',
  '![[red.png|120]]', '', '![[icon.svg]]', '', '![[tone.mp3]]', '', '![[doc.pdf]]',
].join('\n');

let ids = {};
const { stack, t } = useStack({
  signedIn: 'forms',
  async setup(p) {
    const home = await makePage(p, 'Home', 'start');
    ids.home = home.id;
    ids.trip = (await makePage(p, 'Trip', TRIP)).id;
    await makePage(p, 'Loop', 'loop top\n\n![[Loop]]');
    // Each page embeds the next, one level more than embeds go.
    for (let i = 1; i <= 5; i++) await makePage(p, 'Deep ' + i, `level ${i}` + (i < 5 ? `\n\n![[Deep ${i + 1}]]` : ''));
    ids.files = await p.evaluate(async ([png, svg, pdf]) => {
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const send = async (name, type, body) => {
        const r = await fetch('/api/files', { method: 'POST', body, headers: { 'X-Tarn': '1', 'X-Tarn-Name': name, 'Content-Type': type } });
        return (await r.json()).id;
      };
      return {
        png: await send('red.png', 'image/png', bytes), svg: await send('icon.svg', 'image/svg+xml', svg),
        pdf: await send('doc.pdf', 'application/pdf', pdf),
        mp3: await send('tone.mp3', 'audio/mpeg', new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0])),
      };
    }, [PNG, SVG, PDF]);
    await p.goto(stack.base + '/#/p/' + home.id);
    await p.reload(); // the page list now holds the pages above
    await p.locator('.page-body').waitFor();
  },
});

// Renders text with the engine and its forms as View shows a page (live: as Live mode shows
// the text being written), on a sheet over the shell that the page's own refreshes leave alone.
async function show(p, text, live = false) {
  await p.evaluate(async ([text, live]) => {
    const { renderInto } = await import('/text/render.js');
    const { mdContext } = await import('/text/markdown.js');
    const root = document.createElement('div');
    root.className = 'md md-big forms-shown';
    renderInto(root, text, { ctx: mdContext(text), onTask: null, strict: false, live });
    let sheet = document.querySelector('.forms-sheet');
    if (!sheet) {
      sheet = document.createElement('main');
      sheet.className = 'forms-sheet';
      Object.assign(sheet.style, {
        position: 'absolute', top: '0', left: '0', right: '0', minHeight: '100%', zIndex: '1000',
        padding: '24px 16px', background: 'var(--bg)', color: 'var(--text)',
      });
      document.body.appendChild(sheet);
    }
    root.style.maxWidth = 'var(--page-max)';
    root.style.margin = '0 auto';
    sheet.replaceChildren(root);
  }, [text, live]);
}

// Takes the sheet of show() away, for a test that looks at the client's own views.
const unshow = (p) => p.evaluate(() => document.querySelector('.forms-sheet')?.remove());

test('each form shows as itself, in both themes, wide and on a phone', { timeout: 90000 }, async () => {
  const p = t.page;
  await show(p, SHOWCASE);
  const root = p.locator('.forms-shown');

  // Properties: a panel of keys and values, never the text.
  const props = root.locator('section.md-props[aria-label=Properties]');
  await expectSoon(async () => assert.deepEqual(await props.locator('.prop-key').allTextContents(),
    ['status', 'tags', 'created', 'done', 'people', 'up']));
  assert.equal(await props.locator('a.wikilink').getAttribute('href'), `#/p/${ids.trip}`);
  assert.deepEqual(await props.locator('a.chip').evaluateAll((a) => a.map((x) => [x.textContent, x.getAttribute('href')])),
    [['#travel', '#/tag/travel'], ['#food', '#/tag/food']]);
  assert.equal(await props.locator('time').getAttribute('datetime'), '2027-01-04');
  assert.match(await props.locator('time').textContent(), /2027/);
  assert.equal(await props.locator('input[type=checkbox]').isChecked(), true);
  assert.deepEqual(await props.locator('.prop-chip').allTextContents(), ['Ann', 'Bob']);
  assert.ok(!(await root.textContent()).includes('status: draft'));

  // Callouts: kinds, titles, folds, nesting; unknown types are notes.
  const kinds = await root.locator('.callout').evaluateAll((els) => els.map((e) => [e.tagName, e.className, e.querySelector('.callout-title').textContent]));
  assert.deepEqual(kinds, [
    ['DIV', 'callout callout-tip', 'Pack light'],
    ['DETAILS', 'callout callout-warning', 'Folded warning'],
    ['DETAILS', 'callout callout-question', 'Open question'],
    ['DIV', 'callout callout-bug', 'Nested bug'],
    ['DIV', 'callout callout-note', 'Recipe'],
  ]);
  assert.equal(await root.locator('.callout-tip .callout-body').textContent(), 'One bag to carry.');
  assert.equal(await root.locator('.callout-tip .callout-body strong').textContent(), 'bag');
  const folded = root.locator('details.callout-warning');
  assert.equal(await folded.getAttribute('open'), null);
  assert.equal(await folded.locator('.callout-body').isVisible(), false);
  await folded.locator('summary').click();
  await expectSoon(async () => assert.equal(await folded.locator('.callout-body').isVisible(), true));
  assert.equal(await root.locator('details.callout-question .callout-bug li').textContent(), 'inside a list');

  // A named block: its name is its anchor and leaves the text; links reach it.
  assert.equal(await root.locator('p#block-para1').textContent(), 'A paragraph with a name');
  const see = root.locator('p', { hasText: 'See' }).locator('a.wikilink');
  assert.deepEqual(await see.evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [
    ['Trip › d1', `#/p/${ids.trip}/block-d1`], ['the trip', `#/p/${ids.trip}`], ['para1', `#/p/${ids.home}/block-para1`],
  ]);

  // Comments are hidden in View.
  assert.doesNotMatch(await root.textContent(), /remark|whole hidden block|%%/);
  assert.equal(await root.locator('p', { hasText: 'Visible' }).textContent(), 'Visible  text.');

  // Maths: typeset once KaTeX is here, with its fonts; a refused formula is code with the reason.
  await expectSoon(async () => assert.equal(await root.locator('.math.typeset .katex').count(), 2));
  assert.equal(await root.locator('.math-display.typeset .katex-display').count(), 1);
  const refused = root.locator('.math.refused');
  assert.equal(await refused.locator('code').textContent(), '\\frac{1}{');
  assert.match(await refused.locator('.math-error').textContent(), /KaTeX parse error/);
  await expectSoon(async () => assert.ok(await p.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check('16px KaTeX_Main');
  })));

  // Embeds: the section, the block, the missing page, a page that embeds itself, the depth.
  const frames = root.locator(':scope > p > .md-embed, :scope > .md-embed, p > .md-embed');
  const trip = frames.filter({ hasText: 'Trip › Day two' });
  await expectSoon(async () => assert.match(await trip.locator('.md-embed-body').textContent(), /second day/));
  assert.ok(!(await trip.textContent()).includes('first day'));
  assert.equal(await trip.locator('.md-embed-body li#block-todo').textContent(), 'pack bags');
  assert.equal(await trip.locator('a.md-embed-open').getAttribute('href'), `#/p/${ids.trip}/h-day-two`);
  const block = frames.filter({ hasText: 'Trip › d1' });
  await expectSoon(async () => assert.equal(await block.locator('.md-embed-body').textContent(), 'first day'));
  assert.equal(await block.locator('a.md-embed-open').getAttribute('href'), `#/p/${ids.trip}/block-d1`);
  assert.equal(await root.locator('a.wikilink.missing', { hasText: 'Nowhere' }).getAttribute('href'), '#/link/Nowhere');
  const loop = frames.filter({ hasText: 'loop top' }).first();
  await expectSoon(async () => assert.match(await loop.textContent(), /already shown here/));
  const deep = root.locator('.md-embed', { hasText: 'level 1' }).first();
  await expectSoon(async () => assert.match(await deep.textContent(), /level 3[\s\S]*Embeds stop after 3 levels/));
  assert.ok(!(await deep.textContent()).includes('level 4'));

  // Files: the picture at the size asked, the SVG drawing as a picture, the PDF in a frame.
  const png = root.locator(`img.md-embed-img[src="/api/files/${ids.files.png}"]`);
  await expectSoon(async () => assert.equal(await png.evaluate((i) => i.complete && i.getBoundingClientRect().width), 120));
  const svg = root.locator(`img.md-embed-img[src="/api/files/${ids.files.svg}"]`);
  await expectSoon(async () => assert.equal(await svg.evaluate((i) => i.complete && i.naturalWidth), 40));
  assert.equal(await root.locator(`iframe.md-embed-frame[src="/api/files/${ids.files.pdf}"]`).count(), 1);
  assert.equal(await root.locator(`audio[controls][src="/api/files/${ids.files.mp3}"]`).getAttribute('aria-label'), 'tone.mp3');

  await axeCheck(p, 'the forms');
  for (const theme of ['light', 'dark']) {
    await p.evaluate((th) => { document.documentElement.dataset.theme = th; }, theme);
    for (const width of [1280, 390]) {
      await p.setViewportSize({ width, height: 900 });
      await shot(p, `forms-${theme}-${width}`, { fullPage: true });
    }
  }
  await p.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
  await p.setViewportSize({ width: 1280, height: 800 });
});

test('in Live mode properties, formulas and comments over several lines show whole; View hides comments', async () => {
  const p = t.page;
  await unshow(p);
  const text = '---\nstatus: live\nn: 2\n---\nVisible %%note to self%% text.\n\n%%\nblock note\n%%\n\n$$\nx^2\n$$';
  const note = await makePage(p, 'Remarks', text);
  await p.goto(`${stack.base}/#/p/${note.id}`);
  await p.getByRole('button', { name: 'Live', exact: true }).click();
  const live = p.locator('.live');
  await expectSoon(async () => assert.deepEqual(await live.locator('.md-comment').allTextContents(),
    ['%%note to self%%', '%%\nblock note\n%%']));
  assert.deepEqual(await live.locator('.md-props .prop-key').allTextContents(), ['status', 'n']);
  await expectSoon(async () => assert.equal(await live.locator('.math-display.typeset .katex').count(), 1));
  await p.getByRole('button', { name: 'View', exact: true }).click();
  const view = p.locator('.page-body .view > .md');
  await expectSoon(async () => assert.match(await view.textContent(), /Visible {2}text\./));
  assert.equal(await view.locator('.md-comment').count(), 0);
  assert.doesNotMatch(await view.textContent(), /note to self|block note/);
});

test('a picture takes the size its text asks', async () => {
  const p = t.page;
  const png = `/api/files/${ids.files.png}`;
  await show(p, `![red|60](${png}) ![red|40x30](${png}) ![red|wide](${png})`);
  const imgs = p.locator('.forms-shown img');
  await expectSoon(async () => assert.deepEqual(await imgs.evaluateAll((list) => list.map((i) => [
    i.alt, i.getAttribute('width'), i.getAttribute('height'), i.complete && Math.round(i.getBoundingClientRect().width)])),
  [['red', '60', null, 60], ['red', '40', '30', 40], ['red|wide', null, null, 16]]));
});

test('a link to a named block opens its page at the block', async () => {
  const p = t.page;
  await unshow(p);
  const filler = Array.from({ length: 80 }, (_, i) => `filler paragraph ${i}`).join('\n\n');
  const long = await makePage(p, 'Long', filler + '\n\n- far item ^far');
  await p.goto(`${stack.base}/#/p/${long.id}/block-far`);
  const item = p.locator('.page-body li#block-far');
  await expectSoon(async () => assert.equal(await item.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  }), true));
  assert.equal(await item.textContent(), 'far item');
});

test('on a card the properties take one line', async () => {
  const p = t.page;
  await unshow(p);
  await makePage(p, 'Card', '---\nstatus: a rather long status to fill the line\npeople: [Ann, Bob, Cy, Dee]\n' +
    'where: somewhere far away from here\n---\nbody #cardtag');
  await p.goto(`${stack.base}/#/tag/cardtag`);
  const props = p.locator('.note-body .md-props');
  await expectSoon(async () => assert.deepEqual(await props.locator('.prop-key').allTextContents(), ['status', 'people', 'where']));
  await p.setViewportSize({ width: 390, height: 800 });
  // The card is laid out again for the narrow width after the resize: wait for that layout.
  await expectSoon(async () => {
    const [height, line] = await props.evaluate((el) => [el.getBoundingClientRect().height, parseFloat(getComputedStyle(el).lineHeight) || 20]);
    assert.ok(height < 2 * line + 20, `properties ${height}px high`);
  });
  await shot(p, 'forms-card-390');
  await p.setViewportSize({ width: 1280, height: 800 });
});

test('embeds on a view of no page stop after three levels; drawn again they ask for the text once', async () => {
  const p = t.page;
  await p.goto(stack.base + '/#/');
  await p.locator('.shell #view').waitFor();
  await show(p, '![[Deep 1]]');
  const root = p.locator('.forms-shown');
  await expectSoon(async () => assert.match(await root.textContent(), /level 3[\s\S]*Embeds stop after 3 levels/));
  assert.doesNotMatch(await root.textContent(), /level 4/);
  // Drawn again (as Live mode draws a block at each change), an embed does not ask again.
  const fresh = await makePage(p, 'Fresh', 'fresh text');
  await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  let asked = 0;
  const count = (r) => {
    if (new URL(r.url()).pathname === '/api/notes/' + fresh.id) asked++;
  };
  p.on('request', count);
  for (let i = 0; i < 2; i++) {
    await show(p, '![[Fresh]]');
    await expectSoon(async () => assert.match(await root.textContent(), /fresh text/));
  }
  p.off('request', count);
  assert.equal(asked, 1);
});

test('an SVG is a picture only where the page fetches it as one', async () => {
  const p = t.page;
  const got = await p.evaluate(async (id) => {
    const r = await fetch('/api/files/' + id);
    return [r.headers.get('content-type'), r.headers.get('content-disposition').split(';')[0]];
  }, ids.files.svg);
  // A script's fetch is no picture: the file comes as a download.
  assert.deepEqual(got, ['application/octet-stream', 'attachment']);
});
