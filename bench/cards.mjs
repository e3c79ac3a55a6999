// What a clamped note card renders of a long page: the whole text, as it did, beside the
// beginning its clamp can show (leadOf, in the context of the whole text), for pages of 5,000
// lines. Run by bench/run; `node bench/cards.mjs`.
import { loadMarkdown } from '../tests/e2e/markdown-node.mjs';
import { least } from './timing.mjs';

const { md, leadOf, mdContext } = loadMarkdown();
const LINES = 5000;

// Lines of a page as people write them: headings, tasks with links, lists, prose, code.
const KINDS = [
  ['prose', (i) => 'Prose line ' + i + ' with *emphasis*, a [[Link ' + i + ']] and #tag' + (i % 9) + '.'],
  ['a list', (i) => '- item ' + i + ' with `code` and **bold**'],
  ['mixed', (i) => [`## Section ${i}`, `- [ ] task ${i} [[Page ${i}]]`, `plain text ${i}`, '', `> quote ${i}`][i % 5]],
  ['one code block', (i) => (i === 0 ? '```js' : `let v${i} = ${i};`)],
];

console.log(`A clamped card of ${LINES} lines (least of 5)`);
console.log('page'.padEnd(18) + 'KB'.padStart(7) + 'whole ms'.padStart(11) + 'beginning ms'.padStart(14) + 'lines kept'.padStart(12));
for (const [name, line] of KINDS) {
  const text = Array.from({ length: LINES }, (_, i) => line(i)).join('\n');
  md(text); // warms up the compiled code
  const whole = least(() => md(text));
  const lead = least(() => md(leadOf(text), null, false, mdContext(text)));
  console.log(name.padEnd(18) + (text.length / 1024).toFixed(0).padStart(7) + whole.toFixed(1).padStart(11) +
    lead.toFixed(2).padStart(14) + String(leadOf(text).split('\n').length).padStart(12));
}
