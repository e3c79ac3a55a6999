// The Markdown renderer, run inside the real page: a table of input texts and the elements and
// classes they must give. Each result is written as a compact shape: tag, classes after dots,
// the attributes that matter in brackets, children in parentheses, text as JSON strings.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useStack, makePage } from './harness.mjs';
import { shapes, EXT, missing, codeBlock } from './markdown-shape.mjs';

let home;
const { t } = useStack({
  signedIn: 'mdtester',
  async setup(p) {
    home = await makePage(p, 'Home', 'the start');
    await p.evaluate(async () => (await import('/state/pages.js')).refreshPages());
  },
});

test('blocks and inline forms render to the expected elements', async () => {
  const homeLink = `a.wikilink[href=#/p/${home.id}]`;
  const cases = [
    // inline forms
    ['a code span keeps its asterisks', '`**a**`', 'p(code("**a**"))'],
    ['asterisks between digits are italics, underscores are not', '2*3*4 and 2_3_4', 'p("2",em("3"),"4 and 2_3_4")'],
    ['three asterisks round x', '***x***', 'p(em(strong("x")))'],
    ['underscores make italics and bold', '_a_ and __b__', 'p(em("a")," and ",strong("b"))'],
    ['escapes and entities', '\\*no\\* &amp; &copy; &#35;x', 'p("*no* & © #x")'],
    ['bold and italics side by side', '**a** and *b*', 'p(strong("a")," and ",em("b"))'],
    ['bold holds italics', '**a *b* c**', 'p(strong("a ",em("b")," c"))'],
    ['italic between words', 'an *odd* one', 'p("an ",em("odd")," one")'],
    ['a bare address leaves a full stop out', 'see https://a.example/x.', `p("see ",a[href=https://a.example/x ${EXT}]("https://a.example/x"),".")`],
    ['a bare address leaves a comma out', 'https://a.example, then', `p(a[href=https://a.example ${EXT}]("https://a.example"),", then")`],
    ['a closing parenthesis ends an address, one inside stays', '(https://a.example/b_(c)d)', `p("(",a[href=https://a.example/b_(c)d ${EXT}]("https://a.example/b_(c)d"),")")`],
    ['a labelled link', '[docs](https://a.example/d)', `p(a[href=https://a.example/d ${EXT}]("docs"))`],
    ['a link without text shows its address', '[](https://a.example/d)', `p(a[href=https://a.example/d ${EXT}]("https://a.example/d"))`],
    ['a link with a title and parentheses', '[t](https://a.example/(x) "T")', `p(a[href=https://a.example/(x) title=T ${EXT}]("t"))`],
    ['a reference link', '[r][1]\n\n[1]: https://a.example/r', `p(a[href=https://a.example/r ${EXT}]("r"))`],
    ['an autolink in angle brackets leaves them out', '<https://a.example/x>', `p(a[href=https://a.example/x ${EXT}]("https://a.example/x"))`],
    ['an address starting www. links', 'www.example.com', `p(a[href=http://www.example.com ${EXT}]("www.example.com"))`],
    ['an address without its two slashes is text; a link to it shows its text only', 'http:x, https:a.example and [a](http:x)', 'p("http:x, https:a.example and ",span.md-link-off[title=http:x]("a"))'],
    ['a labelled link to another scheme shows its text only', '[x](javascript:alert(1))', 'p(span.md-link-off[title=javascript:alert(1)]("x"))'],
    ['an ftp link shows its text only', '[a](ftp://x.example)', 'p(span.md-link-off[title=ftp://x.example]("a"))'],
    ['a bare javascript address is text', 'javascript:alert(1)', 'p("javascript:alert(1)")'],
    ['markup is text', '<b onclick="x()">hi</b>', 'p("<b onclick=\\"x()\\">hi</b>")'],
    // tags
    ['number tags stay text', '#123 and #2024', 'p("#123 and #2024")'],
    ['a trailing hyphen leaves the chip', '#a-', 'p(a.chip[href=#/tag/a]("#a"),"-")'],
    ['a nested tag is lower-cased', '#Work/Meetings', 'p(a.chip[href=#/tag/work%2Fmeetings]("#work/meetings"))'],
    ['a hash inside a word is text', 'a#b', 'p("a#b")'],
    ['a tag in parentheses', '(#x)', 'p("(",a.chip[href=#/tag/x]("#x"),")")'],
    ['a unicode tag', '#café', 'p(a.chip[href=#/tag/caf%C3%A9]("#café"))'],
    // page links
    ['a link trimmed finds the page', '[[ Home ]]', `p(${homeLink}("Home"))`],
    ['an empty label shows the title', '[[home|]]', `p(${homeLink}("home"))`],
    ['a label may hold a bar', '[[a|b|c]]', `p(${missing('a')}("b|c"))`],
    ['a missing page links to its creation', '[[New idea]]', `p(${missing('New idea')}("New idea"))`],
    // headings and paragraphs
    ['heading levels', '# a\n## b\n### c', 'h3.md-h[id=h-a]("a"),h4.md-h[id=h-b]("b"),h5.md-h[id=h-c]("c")'],
    ['four hashes are an empty heading, seven are text', '####\n#######', 'h6.md-h.md-h4[id=h-],p("#######")'],
    ['a setext heading', 'Title\n===', 'h3.md-h[id=h-title]("Title")'],
    ['a hash without a space is a tag', '#heading', 'p(a.chip[href=#/tag/heading]("#heading"))'],
    ['lines of a paragraph are joined by breaks', 'one\ntwo\n\nthree', 'p("one",br,"two"),p("three")'],
    ['rules', '---\n * * *\n***', 'hr,hr,hr'],
    // code
    ['a fence keeps its language and its text', '```js\n**a**\n  b\n```\nafter', `${codeBlock('js', 'code.language-js("**a**\\n  b")')},p("after")`],
    ['an unclosed fence runs to the end', 'x\n```\na\n\n# b', `p("x"),${codeBlock('', 'code("a\\n\\n# b")')}`],
    ['a tilde fence and indented code', '~~~py\nx\n~~~\n\n    y', `${codeBlock('py', 'code.language-py("x")')},${codeBlock('', 'code("y")')}`],
    // quotes
    ['a quote of two lines', '> a\n>b', 'blockquote(p("a",br,"b"))'],
    ['a quote inside a quote', '> > deep', 'blockquote(blockquote(p("deep")))'],
    ['a quote holding a heading and a list', '> # h\n> - a', 'blockquote(h3.md-h[id=h-h]("h"),ul(li("a")))'],
    // lists
    ['another marker starts another list', '1) a\n- b', 'ol(li("a")),ul(li("b"))'],
    ['a numbered list counts from its first number', '3. x', 'ol[start=3](li("x"))'],
    ['bullets of every kind', '- a\n* b\n+ c', 'ul(li("a")),ul(li("b")),ul(li("c"))'],
    ['indents nest lists', '- a\n  - b\n\t- c\n    - d\n        - e', 'ul(li("a",ul(li("b",ul(li("c"),li("d",ul(li("e"))))))))'],
    ['a loose list is one list whose items hold paragraphs and code', '1. a\n\n2. b\n\n       code',
      `ol(li(p("a")),li(p("b"),${codeBlock('', 'code("code")')}))`],
    ['an empty task is labelled Task', '- [ ] ', 'ul(li.task(input[type=checkbox aria-label=Task disabled],span))'],
    ['a task without the space is a plain item', '- [ ]', 'ul(li("[ ]"))'],
    ['a done task is labelled by its words', '- [X] ship **it**', 'ul(li.task(input[type=checkbox aria-label=ship it checked disabled],span.done("ship ",strong("it"))))'],
    ['list items hold inline forms', '- see [[Home]]', `ul(li("see ",${homeLink}("Home")))`],
  ];
  const got = await shapes(t.page, cases.map((c) => c[1]));
  for (let i = 0; i < cases.length; i++) {
    assert.equal(got[i], cases[i][2], `${cases[i][0]}: ${JSON.stringify(cases[i][1])}`);
  }
});

test('a task box reports its own line among all lines of the text', async () => {
  const text = 'intro\n\n```\n- [ ] not a task\n```\n- [ ] first\n  - [x] second';
  const calls = await t.page.evaluate(async (src) => {
    const { engineReady, md } = await import('/text/markdown.js');
    await engineReady;
    const seen = [];
    const el = md(src, (line, checked) => seen.push([line, checked]));
    document.body.appendChild(el);
    const boxes = el.querySelectorAll('input[type=checkbox]');
    boxes[0].click();
    boxes[1].click();
    const disabled = [...boxes].some((b) => b.disabled);
    el.remove();
    return { seen, disabled, count: boxes.length };
  }, text);
  assert.equal(calls.count, 2);
  assert.equal(calls.disabled, false);
  assert.deepEqual(calls.seen, [[5, true], [6, false]]);
});

test('the large variant and nothing parsed as markup', async () => {
  const r = await t.page.evaluate(async () => {
    const { engineReady, md } = await import('/text/markdown.js');
    await engineReady;
    const el = md('<img src=x onerror=alert(1)> **<script>x</script>**', null, true);
    return { cls: el.className, imgs: el.querySelectorAll('img, script').length, text: el.textContent };
  });
  assert.equal(r.cls, 'md md-big');
  assert.equal(r.imgs, 0);
  assert.equal(r.text, '<img src=x onerror=alert(1)> <script>x</script>');
});
