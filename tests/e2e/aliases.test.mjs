// A page's aliases, on the client: [[alias]] links to the page whose properties name it (a
// title wins over an alias, and an alias two pages share names neither), and the "[["
// completion offers them. Run in Node over the client's own modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { load, loadMarkdown } from './markdown-node.mjs';

const { md } = loadMarkdown();
const { S } = await load('state/state.js');
const { titleMap } = await load('state/pages.js');
const { pageChoices } = await load('text/aids.js');

const PAGES = [
  { id: 'wr', title: 'Website Redesign', name: 'Website Redesign', aliases: ['WR', 'Home page', 'Both'] },
  { id: 'home', title: 'Home page', name: 'Home page' },
  { id: 'other', title: 'Other', name: 'Other', aliases: ['both', 'Wiki'] },
];

// The addresses of the page links a text renders to.
function hrefs(el, out = []) {
  if (el && typeof el === 'object') {
    if ((el.attrs.class || '').split(' ').includes('wikilink')) out.push(el.attrs.href);
    for (const k of el.kids) hrefs(k, out);
  }
  return out;
}

test('aliases name their page unless a title or another page has them', () => {
  const saved = { pages: S.pages, byTitle: S.byTitle };
  S.pages = PAGES;
  S.byTitle = titleMap(PAGES);
  try {
    assert.deepEqual(
      hrefs(md('[[wr]] [[WR|the redesign]] [[Home page]] [[both]] [[Wiki#Part]]')),
      ['#/p/wr', '#/p/wr', '#/p/home', '#/link/both', '#/p/other/h-part'],
    );
    const choices = (q) => pageChoices(q).map((c) => [c.name, c.hint, c.target]);
    assert.deepEqual(choices('w'), [
      ['Website Redesign', '', 'Website Redesign'],
      ['Wiki', 'Other', 'Wiki'],
      ['WR', 'Website Redesign', 'WR'],
      ['Create "w"', 'New page', 'w'],
    ]);
    // A shared alias is no choice; the title that is also an alias is offered once, as a title.
    assert.deepEqual(choices('bo'), [['Create "bo"', 'New page', 'bo']]);
    assert.deepEqual(choices('home'), [['Home page', '', 'Home page'], ['Create "home"', 'New page', 'home']]);
  } finally {
    Object.assign(S, saved);
  }
});
