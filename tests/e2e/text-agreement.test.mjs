// The server's text rules and the renderer agree on what is a tag and what is a link: each
// text of the table that the server's own test reads (tests/fixtures/text/agreement.json)
// renders exactly its tags, as tag chips, and its links, as page links. Run in Node over the
// client's own modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { loadMarkdown } from './markdown-node.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const CASES = JSON.parse(readFileSync(join(here, '..', 'fixtures', 'text', 'agreement.json'), 'utf8'));
const { md } = loadMarkdown();

// The tags (each once, in order) and the linked pages a rendered tree shows.
function shown(el, out = { tags: [], links: [] }) {
  if (!el || typeof el !== 'object') return out;
  const href = el.attrs.href || '';
  if ((el.attrs.class || '').split(' ').includes('wikilink')) {
    out.links.push(decodeURIComponent(href.replace(/^#\/(link|p)\//, '').replace(/\/.*$/, '')));
  } else if (href.startsWith('#/tag/')) {
    const tag = decodeURIComponent(href.slice('#/tag/'.length));
    if (!out.tags.includes(tag)) out.tags.push(tag);
  }
  for (const k of el.kids) shown(k, out);
  return out;
}

const busy = (el) => !!el && typeof el === 'object' && (el.hasAttribute('aria-busy') || el.kids.some(busy));

test('the renderer shows the tags and links the server counts', async () => {
  for (const c of CASES) {
    const root = md(c.text);
    // Properties are read once the YAML reader has loaded: wait (10 s at most) until no panel
    // is busy.
    for (let i = 0; i < 1000 && busy(root); i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(busy(root), false, c.name + ': the properties never settled');
    const got = shown(root);
    assert.deepEqual(got.tags, c.tags, c.name);
    assert.deepEqual(got.links, c.links.map((l) => l.split('#')[0].trim()), c.name);
  }
});
