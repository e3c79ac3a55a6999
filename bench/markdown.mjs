// The browser client's Markdown renderer on the worst lines we know, each as long as a page may
// be (262,144 characters), beside a reference in the same run: one regular-expression pass that
// touches every character once. Run by bench/run; `node bench/markdown.mjs`.
import { load, loadMarkdown } from '../tests/e2e/markdown-node.mjs';
import { pageText } from './pages.mjs';
import { least } from './timing.mjs';

const { md } = loadMarkdown();
const { markdown } = await load('text/engine.js');
const SIZE = 262144;
const LINES = [
  ['brackets without a closing one', '['],
  ['labels without a closing bracket', '[a'],
  ['labels whose address never closes', '[a](https://x'],
  ['page links without an end', '[[a|'],
  ['italics that never close', '(*a'],
  ['bold pairs', '**a'],
  ['code spans', '`a'],
  ['tags', ' #a'],
  ['images of this site', '![a](/x) '],
  ['table rows', '| a | b |\n'],
  ['plain words', 'lorem ipsum '],
];

console.log(`Markdown rendering, ${SIZE} characters each (least of 5)`);
console.log('text'.padEnd(36) + 'md ms'.padStart(10) + 'reference ms'.padStart(14) + 'Mchar/s'.padStart(9));
for (const [name, piece] of LINES) {
  const text = piece.repeat(Math.ceil(SIZE / piece.length)).slice(0, SIZE);
  md(text); // warms up the compiled code
  const t = least(() => md(text));
  const ref = least(() => text.replace(/[\s\S]/g, (c) => c).length);
  console.log(name.padEnd(36) + t.toFixed(1).padStart(10) + ref.toFixed(1).padStart(14) + (SIZE / 1e3 / t).toFixed(1).padStart(9));
}

// The long pages: the renderer's elements beside markdown-it's own render() to an HTML string
// of the same text, in the same run.
console.log('Long pages, 5,000 lines (least of 5)');
console.log('page'.padEnd(10) + 'md ms'.padStart(9) + 'md KB/s'.padStart(10) + 'render() ms'.padStart(13) + 'render() KB/s'.padStart(15));
for (const kb of [166, 378]) {
  const text = pageText(kb * 1024);
  md(text);
  markdown.render(text);
  const t = least(() => md(text));
  const ref = least(() => markdown.render(text));
  console.log((kb + ' KB').padEnd(10) + t.toFixed(1).padStart(9) + (kb / t * 1000).toFixed(0).padStart(10) +
    ref.toFixed(1).padStart(13) + (kb / ref * 1000).toFixed(0).padStart(15));
}
