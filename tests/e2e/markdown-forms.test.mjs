// The Markdown renderer's forms and its hostile inputs, run inside the real page.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, signIn, makePage, axeCheck, shot } from './harness.mjs';
import { shapes, EXT, missing, codeBlock } from './markdown-shape.mjs';

let home;
const { stack, open, t } = useStack({
  signedIn: 'mdforms',
  async setup(p) {
    home = await makePage(p, 'Home', 'the start');
    // The texts below render while the Home page is on screen, so links inside a text carry
    // its address.
    await p.goto(stack.base + '/#/p/' + home.id);
    await p.reload(); // a fresh start loads the page list with Home in it
    await p.locator('.page-body').waitFor();
  },
});

// Lines that made inline matching go back over the rest of the line at every bracket, star
// or address. They are eight times the page limit long, so that a cost growing with the
// square of the length (minutes) cannot hide inside the generous bound below, while a
// single pass takes well under a second each.
const HOSTILE = 2 * 1024 * 1024;

test('hostile lines render in one pass and keep their text', { timeout: 60000 }, async () => {
  // Each line: what it is, the piece repeated, how many links it holds (the address line is
  // one bare address from its first "https://" to its end).
  const lines = [
    ['brackets without a closing one', '[', 0],
    ['labels without a closing bracket', '[a', 0],
    ['labels whose address never closes', '[a](https://x', -1], // each address links
    ['page links without an end', '[[a|', 0],
    ['italics that never close', '(*a', 0],
  ];
  const got = await t.page.evaluate(async ([list, n]) => {
    const { engineReady, md: render } = await import('/text/markdown.js');
    await engineReady;
    return list.map(([, unit]) => {
      const text = unit.repeat(Math.ceil(n / unit.length));
      const el = render(text);
      return { same: el.textContent === text, links: el.querySelectorAll('a').length };
    });
  }, [lines, HOSTILE]);
  for (let i = 0; i < lines.length; i++) {
    const links = lines[i][2] < 0 ? Math.ceil(HOSTILE / lines[i][1].length) : lines[i][2];
    assert.deepEqual(got[i], { same: true, links }, lines[i][0]);
  }
});

test('tables, headings, marks, notes, heading links and images render to the expected elements', async () => {
  const at = `#/p/${home.id}`;
  const homeLink = (anchor) => `a.wikilink[href=${at}${anchor}]`;
  const table = (head, body) => `div.md-table[aria-label=Table](table(thead(tr(${head}))${body ? `,tbody(${body})` : ''}))`;
  const note = (n, label, first) => `sup.fn-ref(a[href=${at}/fn-${encodeURIComponent(label)} aria-label=Note ${n}${first ? ` id=fnref-${label}` : ''}]("${n}"))`;
  const back = (n, label) => `a.fn-back[href=${at}/fnref-${encodeURIComponent(label)} aria-label=Back to the text of note ${n}]("↩")`;
  const img = (src, alt) => `button.md-img[title=Open full size type=button](img[src=${src} alt=${alt}])`;
  const chip = (id, name, size) => `a.file-chip[href=/api/files/${id} ${EXT}](span.file-glyph,span.file-name("${name}"),span.file-size${size ? `("${size}")` : ''})`;
  const cases = [
    // tables
    ['alignment, inline forms and an escaped bar in cells',
      '| a | **b** | c | d |\n|:--|:-:|--:|---|\n| `x` | y \\| z | [[Home]] | *i* |',
      table('th.al-left("a"),th.al-center(strong("b")),th.al-right("c"),th("d")',
        `tr(td.al-left(code("x")),td.al-center("y | z"),td.al-right(${homeLink('')}("Home")),td(em("i")))`)],
    ['a cell holding markup stays text', 'a|b\n-|-\n<script>alert(1)</script>|<img src=x onerror=alert(1)>',
      table('th("a"),th("b")', 'tr(td("<script>alert(1)</script>"),td("<img src=x onerror=alert(1)>"))')],
    ['short rows are filled, long rows cut', 'a|b\n-|-\n|1|\n1|2|3',
      table('th("a"),th("b")', 'tr(td("1"),td),tr(td("1"),td("2"))')],
    ['a header alone is a table; the table ends at a blank line', 'intro\n|a|\n|-|\n\nafter',
      `p("intro"),${table('th("a")', '')},p("after")`],
    ['a line after a table without a blank line is its row', '|a|\n|-|\nafter', table('th("a")', 'tr(td("after"))')],
    ['an alignment row of another width is no table', 'a|b\n-|-|-', 'p("a|b",br,"-|-|-")'],
    // headings
    ['headings of levels four to six; seven hashes are text', '#### four\n##### five\n###### six\n####### seven',
      'h6.md-h.md-h4[id=h-four]("four"),h6.md-h.md-h5[id=h-five]("five"),h6.md-h.md-h6[id=h-six]("six"),p("####### seven")'],
    ['anchors from the text; a repeated heading gets a number', '# Plans & Goals 2027!\n## Intro\n### Intro',
      'h3.md-h[id=h-plans--goals-2027]("Plans & Goals 2027!"),h4.md-h[id=h-intro]("Intro"),h5.md-h[id=h-intro-1]("Intro")'],
    ['an anchor keeps letters of any script', '# Café Ünïcode', 'h3.md-h[id=h-café-ünïcode]("Café Ünïcode")'],
    // strikethrough and highlight
    ['strikethrough and highlight', '~~done~~ and ==key==, ~~**both**~~',
      'p(del("done")," and ",mark("key"),", ",del(strong("both")))'],
    ['marks around spaces stay text', '~~ spaced ~~ and a == b == c and ~~~', 'p("~~ spaced ~~ and a == b == c and ~~~")'],
    // footnotes
    ['footnotes numbered as first marked, listed at the end',
      'Fact[^1] and more[^n], again[^1].\n\n[^n]: second\n[^1]: first with **bold**\n[^lone]: never marked',
      `p("Fact",${note(1, '1', true)}," and more",${note(2, 'n', true)},", again",${note(1, '1', false)},"."),` +
      `section.footnotes[aria-label=Notes](ol(li[id=fn-1](div.fn-body(p("first with ",strong("bold"))),${back(1, '1')}),` +
      `li[id=fn-n](div.fn-body(p("second")),${back(2, 'n')}),li[id=fn-lone](div.fn-body(p("never marked")))))`],
    ['a label with a slash and a percent sign is one place in the address', 'x[^a/b%]\n\n[^a/b%]: n',
      `p("x",${note(1, 'a/b%', true)}),section.footnotes[aria-label=Notes](ol(li[id=fn-a/b%](div.fn-body(p("n")),${back(1, 'a/b%')})))`],
    ['a mark pointing at nothing stays text', 'see[^9] and [^ x]', 'p("see[^9] and [^ x]")'],
    ['a note inside code is no note', '```\n[^1]: no\n```\n[^1]', `${codeBlock('', 'code("[^1]: no")')},p("[^1]")`],
    // links to headings
    ['a link to a heading of the same text', '# Intro\nsee [[#Intro]] and [[#intro|the start]]',
      `h3.md-h[id=h-intro]("Intro"),p("see ",${homeLink('/h-intro')}("Intro")," and ",${homeLink('/h-intro')}("the start"))`],
    ['a link to a heading this text does not have', '[[#Nowhere]]',
      'p(span.wikilink.missing[title=No heading called "Nowhere" here.]("Nowhere"))'],
    ['a link to a heading of another page', '[[Home#Set up]] [[ home # Set up |the set-up]]',
      `p(${homeLink('/h-set-up')}("Home › Set up")," ",${homeLink('/h-set-up')}("the set-up"))`],
    ['a heading of a page that does not exist', '[[Nope#Setup]]', `p(${missing('Nope')}("Nope › Setup"))`],
    // images
    ['images of this site and data images', '![a cat](/api/files/abc) ![](data:image/png;base64,iVBORw0K)',
      `p(${img('/api/files/abc', 'a cat')}," ",${img('data:image/png;base64,iVBORw0K', '')})`],
    ['an image of another site stays a link', '![remote](https://example.com/a.png) ![](http://example.com/b.png)',
      `p(a[href=https://example.com/a.png ${EXT}]("remote")," ",a[href=http://example.com/b.png ${EXT}]("http://example.com/b.png"))`],
    ['other image addresses show their description only',
      '![j](javascript:alert(1)) ![p](//evil.example/x.png) ![b](/\\evil.example/x) ![s](data:image/svg+xml,x) ![h](data:text/html,x)',
      'p(span.md-img-off[title=javascript:alert(1)]("j")," ",span.md-img-off[title=//evil.example/x.png]("p")," ",' +
      'span.md-img-off[title=/%5Cevil.example/x]("b")," ",span.md-img-off[title=data:image/svg+xml,x]("s")," ",span.md-img-off[title=data:text/html,x]("h"))'],
    ['only attachments of this notebook are images among its own addresses',
      '![n](/api/notes/x) ![e](/api/export) ![d](/api/files/../notes) ![q](/api/files/abc?x=1) ![s](/api/files/a/b)',
      'p(span.md-img-off[title=/api/notes/x]("n")," ",span.md-img-off[title=/api/export]("e")," ",span.md-img-off[title=/api/files/../notes]("d")," ",' +
      'span.md-img-off[title=/api/files/abc?x=1]("q")," ",span.md-img-off[title=/api/files/a/b]("s"))'],
    // links to attachments
    ['a link to an attachment is a chip with its name and size', 'see [Report](/api/files/known) here',
      `p("see ",${chip('known', 'Report', '2 KB')}," here")`],
    ['a chip without text takes the name of the file', '[](/api/files/known)', `p(${chip('known', 'known.pdf', '2 KB')})`],
    ['a chip for a file the notebook does not hold has no size', '[Old](/api/files/gone_1)', `p(${chip('gone_1', 'Old', '')})`],
    ['markup in a chip is its text', '[<img src=x onerror=alert(1)>](/api/files/known)',
      `p(${chip('known', '<img src=x onerror=alert(1)>', '2 KB')})`],
    ['other addresses of this site and odd file addresses show their text only',
      '[a](/api/notes/x) [b](/api/files/../x) [c](/api/files/k?download) [d](api/files/known) [e](javascript:alert(1)) [f](/api/files/)',
      'p(span.md-link-off[title=/api/notes/x]("a")," ",span.md-link-off[title=/api/files/../x]("b")," ",span.md-link-off[title=/api/files/k?download]("c")," ",' +
      'span.md-link-off[title=api/files/known]("d")," ",span.md-link-off[title=javascript:alert(1)]("e")," ",span.md-link-off[title=/api/files/]("f"))'],
  ];
  // The client knows one file, as after loading the notebook's list.
  await t.page.evaluate(async () => {
    (await import('/state/files.js')).knowFile({ id: 'known', name: 'known.pdf', type: 'application/pdf', size: 2048 });
  });
  const got = await shapes(t.page, cases.map((c) => c[1]));
  for (let i = 0; i < cases.length; i++) {
    assert.equal(got[i], cases[i][2], `${cases[i][0]}: ${JSON.stringify(cases[i][1])}`);
  }
});

// Renders text with md at the end of the document, in place of the last text rendered so (the
// views never touch it there).
function showText(page, text) {
  return page.evaluate(async (src) => {
    const { engineReady, md: render } = await import('/text/markdown.js');
    await engineReady;
    const el = render(src, null, true);
    el.classList.add('test-render');
    document.querySelectorAll('.test-render').forEach((x) => x.remove());
    document.body.appendChild(el);
  }, text);
}

test('a code block is coloured by its language and its Copy button copies the code', async () => {
  // A tree configured before the highlighter was installed builds in an empty stand-in.
  const built = await t.page.evaluate(async () => (await (await fetch('/vendor/highlight.min.js')).text()).length);
  assert.ok(built > 1000, 'the code highlighter is not built in: run scripts/install-deps, then cmake again');
  const licence = await t.page.evaluate(async () => (await (await fetch('/vendor/highlight.LICENSE.txt')).text()));
  assert.match(licence, /BSD 3-Clause License/);
  await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.base });
  const code = 'def area(r):\n    return 3.14 * r ** 2  # circle\nprint("done")';
  await showText(t.page, '```python\n' + code + '\n```\n\n```nosuchlanguage\nplain <b>text</b>\n```');
  const block = t.page.locator('.test-render .md-code').first();
  await block.locator('code.language-python .hl-keyword').first().waitFor();
  const seen = await block.evaluate((el) => ({
    text: el.querySelector('code').textContent,
    label: el.querySelector('.md-lang').textContent,
    kinds: [...new Set([...el.querySelectorAll('code span')].map((s) => s.className))].sort(),
  }));
  assert.equal(seen.text, code);
  assert.equal(seen.label, 'python');
  for (const kind of ['hl-keyword', 'hl-number', 'hl-string', 'hl-comment']) assert.ok(seen.kinds.includes(kind), `${kind} in ${seen.kinds}`);
  // A language the highlighter does not know keeps its label and its plain text.
  const other = t.page.locator('.test-render .md-code').nth(1);
  assert.equal(await other.locator('.md-lang').textContent(), 'nosuchlanguage');
  assert.equal(await other.locator('code').evaluate((c) => c.children.length), 0);

  await block.getByRole('button', { name: 'Copy the python code' }).click();
  await block.getByRole('button', { name: 'Copy the python code' }).filter({ hasText: 'Copied' }).waitFor();
  assert.equal(await t.page.evaluate(() => navigator.clipboard.readText()), code);
});

// Reads a CSS colour as computed by the browser into [r, g, b] from 0 to 1.
function contrastOf(page) {
  return page.evaluate(() => {
    const probe = document.createElement('canvas').getContext('2d');
    const rgb = (css) => {
      probe.fillStyle = '#000';
      probe.fillStyle = css;
      probe.fillRect(0, 0, 1, 1);
      const d = probe.getImageData(0, 0, 1, 1).data;
      return [d[0] / 255, d[1] / 255, d[2] / 255];
    };
    const lum = ([r, g, b]) => {
      const f = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const out = {};
    for (const span of document.querySelectorAll('.test-render code span')) {
      let bgEl = span;
      while (bgEl && getComputedStyle(bgEl).backgroundColor === 'rgba(0, 0, 0, 0)') bgEl = bgEl.parentElement;
      const a = lum(rgb(getComputedStyle(span).color));
      const b = lum(rgb(getComputedStyle(bgEl).backgroundColor));
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      out[span.className] = Math.min(out[span.className] || Infinity, ratio);
    }
    return out;
  });
}

// Code holding most kinds of token the highlighter names.
const COLOURFUL = '```js\n// note\n/** @param {string} s */\nclass A extends B { static x = 1; get y() { return "s" + `t${x}`; } }\n' +
  'const re = /a+/g; let v = null, w = true; console.log(v);\nfunction f(p) { return p; }\n```\n' +
  '```diff\n- old\n+ new\n@@ -1 +1 @@\n```\n```css\n#id .cls:hover, a[href] { color: red; }\n```\n' +
  '```html\n<!doctype html><a href="x">t</a>\n```\n```markdown\n# head\n**bold** *em* [l](u)\n- item\n```';

for (const scheme of ['light', 'dark']) {
  test(`every colour of highlighted code reads at 4.5:1 or more in the ${scheme} theme`, async () => {
    const o = await open({ colorScheme: scheme });
    await signIn(o.page, stack, 'mdforms');
    await o.page.goto(stack.base + '/#/p/' + home.id);
    await o.page.locator('.page-body').waitFor();
    await showText(o.page, COLOURFUL);
    await o.page.locator('.test-render code.language-js .hl-keyword').first().waitFor();
    const ratios = await contrastOf(o.page);
    assert.ok(Object.keys(ratios).length >= 10, `kinds seen: ${Object.keys(ratios)}`);
    for (const [kind, ratio] of Object.entries(ratios)) assert.ok(ratio >= 4.5, `${kind}: ${ratio.toFixed(2)}:1`);
    await shot(o.page, `markdown-code-${scheme}`, { fullPage: true });
    await o.close();
  });
}

test('an image opens at full size and closes again', async () => {
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGNgYGD4z8DAwMDAAAAHAAH/9U3hAAAAAElFTkSuQmCC';
  await showText(t.page, `![two dots](${png})`);
  const open = t.page.getByRole('button', { name: 'two dots' });
  await open.click();
  const dialog = t.page.getByRole('dialog', { name: 'two dots' });
  await dialog.locator('img[alt="two dots"]').waitFor();
  assert.equal(await dialog.locator('img').getAttribute('src'), png);
  await t.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await open.evaluate((b) => b === document.activeElement), true);
});

test('a heading link opens the page at the heading, and a link inside the page moves there', async () => {
  const filler = Array.from({ length: 80 }, (_, i) => 'Line ' + i).join('\n\n');
  const guide = await makePage(t.page, 'Guide', `# Top\n[[#Far away|jump]]\n\n${filler}\n\n## Far away\n\n${filler}`);
  const from = await makePage(t.page, 'From', 'go to [[Guide#Far away]]');
  await t.page.goto(stack.base + '/#/p/' + from.id);
  await t.page.reload();
  // Pages open in Live, where each line is rendered on its own.
  await t.page.getByRole('link', { name: 'Guide › Far away' }).click();
  await t.page.waitForURL(`${stack.base}/#/p/${guide.id}/h-far-away`);
  const heading = t.page.locator('#h-far-away');
  await heading.waitFor();
  await t.page.waitForFunction(() => {
    const r = document.getElementById('h-far-away').getBoundingClientRect();
    return r.top >= 0 && r.top < 200;
  }, null, { timeout: 10000 });
  // Back at the top, the link inside the page scrolls down and names the place in the address.
  await t.page.evaluate(() => window.scrollTo(0, 0));
  await t.page.getByRole('link', { name: 'jump' }).first().click();
  await t.page.waitForFunction(() => {
    const r = document.getElementById('h-far-away').getBoundingClientRect();
    return r.top >= 0 && r.top < 200;
  }, null, { timeout: 10000 });
  assert.equal(new URL(t.page.url()).hash, `#/p/${guide.id}/h-far-away`);
});

// A page holding every form, as people bring it from other programs.
const SHOWCASE = [
  '# Trip plan', 'A summary with ~~old~~ new dates and ==the key point==.[^1]', '',
  '#### Costs', '| Item | Nights | Price |', '|:-----|:------:|------:|', '| Hotel **Alpina** | 3 | 420 € |',
  '| Train \\| return | — | 96 € |', '| A very long cell that makes this table wider than a narrow screen can show at once | 1 | 0 € |', '',
  '##### Packing', '- [x] boots', '- [ ] map', '', '###### Small print', 'See [[#Costs]] and [[#Nowhere]].', '',
  '```js', 'const total = 420 + 96; // euros', 'console.log(`Total: ${total}`);', '```', '',
  '![a small square](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGNgYGD4z8DAwMDAAAAHAAH/9U3hAAAAAElFTkSuQmCC)',
  '', '###### Small print', 'Again, as some pages repeat a heading.', '', '[^1]: Dates are still to be confirmed.',
].join('\n');

for (const [scheme, width] of [['light', 1280], ['dark', 390]]) {
  test(`a page with every form passes the accessibility scan in View and Live (${scheme}, ${width} px)`, async () => {
    const o = await open({ colorScheme: scheme, width });
    await signIn(o.page, stack, 'mdforms');
    const page = await makePage(o.page, 'Trip ' + scheme, SHOWCASE);
    await o.page.goto(stack.base + '/#/p/' + page.id);
    await o.page.reload();
    // Live first, where the table's rows are one block and the notes read the whole text.
    await o.page.locator('.live .md-table table tbody tr').nth(2).waitFor();
    await o.page.locator('.live .hl-keyword').first().waitFor();
    assert.equal(await o.page.locator('.live .fn-ref a').first().textContent(), '1');
    assert.equal(await o.page.locator('.live a.wikilink', { hasText: 'Costs' }).getAttribute('href'), `#/p/${page.id}/h-costs`);
    // Each line is drawn apart, yet the repeated heading gets an anchor of its own.
    assert.deepEqual(await o.page.locator('.live h6.md-h6').evaluateAll((hs) => hs.map((x) => x.id)), ['h-small-print', 'h-small-print-1']);
    await axeCheck(o.page, `Live with every form (${scheme})`);
    await shot(o.page, `markdown-live-${scheme}-${width}`, { fullPage: true });
    await o.page.getByRole('button', { name: 'View', exact: true }).click();
    // Only what is shown counts: the live view is still there, hidden.
    await o.page.getByRole('region', { name: 'Table' }).waitFor();
    await o.page.locator('.page-body .hl-keyword:visible').first().waitFor();
    await axeCheck(o.page, `View with every form (${scheme})`);
    await shot(o.page, `markdown-view-${scheme}-${width}`, { fullPage: true });
    await o.close();
  });
}
