// The long pages the benchmarks share: 5,000 lines of everyday Markdown of a given size.

export const LINES = 5000;

// Gives a page of LINES lines of everyday Markdown whose length is near bytes: headings, list
// items and tasks, paragraphs with bold, links to pages, tags and addresses, a few code blocks.
export function pageText(bytes) {
  const words = 'plan note week river stone garden paper signal morning cedar lantern orbit'.split(' ');
  const filler = (n, k) => {
    const out = [];
    for (let i = 0; out.join(' ').length < n; i++) out.push(words[(k * 7 + i * 3) % words.length]);
    return out.join(' ');
  };
  const per = Math.round(bytes / LINES) - 1;
  const out = [];
  for (let i = 0; out.length < LINES; i++) {
    const k = i % 20;
    if (k === 0) out.push('## Section ' + i + ' ' + filler(per - 14, i));
    else if (k === 5) {
      out.push('```js', 'const x' + i + ' = ' + i + '; // ' + filler(per - 20, i), '```');
    } else if (k < 9) out.push('- [' + (i % 3 ? ' ' : 'x') + '] task ' + i + ' ' + filler(per - 12, i));
    else if (k < 12) out.push('- item ' + i + ' with **bold** ' + filler(per - 22, i));
    else if (k === 12) out.push('See [[Home]] and #work ' + filler(per - 22, i));
    else if (k === 13) out.push('Read https://example.com/' + i + ' ' + filler(per - 30, i));
    else out.push(filler(per, i));
  }
  return out.slice(0, LINES).join('\n');
}
