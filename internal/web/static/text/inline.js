// The elements of Tarn's links and pictures: links to pages, to places of the same text and to
// files, tags, outside links and images, with the allow-lists of what a link or an image may
// point at. Text always ends up in text nodes, and only http(s) addresses become outside links.

import { fill, h, modal, sizeText } from '../core/toolkit.js';
import { fileInfo } from '../state/files.js';
import { pageByTitle } from '../state/state.js';

export const HEADING = /^(#{1,6})\s([\s\S]+)$/;

// Makes the chip for a tag, linking to its feed.
export function tagChip(tag) {
  return h('a', { class: 'chip', href: '#/tag/' + encodeURIComponent(tag) }, '#', tag);
}

// Gives the anchor of a heading from its text: lower case, letters, digits, "_" and "-" kept,
// spaces made "-", everything else dropped ("Plans & Goals" gives "plans--goals").
export function slug(text) {
  return String(text).trim().toLowerCase().replace(/[^\p{L}\p{N}\p{M}_\- ]/gu, '').replace(/ /g, '-');
}

// Gives the anchor a heading line is counted under, or null for a line that is no heading.
export function headingBase(line) {
  const m = HEADING.exec(line);
  return m ? 'h-' + slug(m[2]) : null;
}

// The route of the page on screen, when it is a page's: "#/p/<id>", without any anchor.
function pageRoute() {
  const m = /^#\/p\/([^/]+)/.exec(typeof location === 'undefined' ? '' : location.hash);
  return m ? '#/p/' + m[1] : null;
}

// Makes a link to an element of the same text (a heading, a footnote): it scrolls there and
// puts the place in the address when the text is a page on screen, without showing it again.
// Elsewhere (a card in a feed) the address stays that of the view.
export function localLink(id, props, ...kids) {
  const route = pageRoute();
  const place = route ? route + '/' + encodeURIComponent(id) : null;
  return h('a', {
    ...props,
    href: place || location.hash || '#/',
    onclick: (e) => {
      // The nearest text holding the place: a card's own, or the whole page when each line is
      // rendered apart (the live view).
      let to = null;
      for (let n = e.currentTarget.parentElement; n && !to; n = n.parentElement) to = n.querySelector('#' + CSS.escape(id));
      e.preventDefault();
      if (!to) return;
      to.scrollIntoView({ block: 'start' });
      if (place && location.hash.startsWith(route)) history.replaceState(history.state, '', place);
    },
  }, ...kids);
}

// Makes a link to the page with the given title, or to the route that creates it. A target
// "Page#Heading" links to that heading of Page, and "#Heading" to one of this text (ctx tells
// which headings it has), unless a page carries the whole target as its title.
export function wikiLink(target, label, ctx) {
  const title = String(target).trim();
  let page = pageByTitle(title);
  const hash = title.indexOf('#');
  if (page || hash < 0) return pageLink(page, title, label ? label : title);
  const name = title.slice(0, hash).trim();
  const heading = title.slice(hash + 1).trim();
  const text = label ? label : name ? name + ' › ' + heading : heading;
  const anchor = 'h-' + slug(heading);
  if (!name) {
    if (ctx && ctx.headings.has(anchor)) return localLink(anchor, { class: 'wikilink' }, text);
    return h('span', { class: 'wikilink missing', title: 'No heading called "' + heading + '" here.' }, text);
  }
  page = pageByTitle(name);
  return pageLink(page, name, text, page && heading ? '/' + encodeURIComponent(anchor) : '');
}

// Makes the link to a page found by title (or, with none, to the route that creates it).
function pageLink(page, title, text, anchor) {
  if (page) return h('a', { class: 'wikilink', href: '#/p/' + encodeURIComponent(page.id) + (anchor || '') }, text);
  return h('a', {
    class: 'wikilink missing', href: '#/link/' + encodeURIComponent(title),
    title: 'No page called "' + title + '" yet. Click to create it.',
  }, text);
}

// Makes a link that leaves the client, opened in a new browsing context.
export function extLink(url, label) {
  return h('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, label);
}

// Gives the length of "http://" or "https://" at i in t, or 0.
export function schemeAt(t, i) {
  if (t.startsWith('https://', i)) return 8;
  if (t.startsWith('http://', i)) return 7;
  return 0;
}

// The address of one of the notebook's attachments; its ID is the first group.
export const FILE_URL = /^\/api\/files\/([A-Za-z0-9_-]{1,128})$/;

// Tells whether an image address may be shown: an attachment of this notebook or a data: image
// of a type the page may show. Other sites' images are never fetched, since that would tell them
// who reads the page and when.
export function imageSource(url) {
  return FILE_URL.test(url) || /^data:image\/(?:png|jpeg|gif|webp|avif|bmp);/i.test(url);
}

// Opens an image at its full size over the page; Escape or a press beside it closes it.
function openImage(src, alt) {
  let close = null;
  const actions = h('div', { class: 'actions form-actions' },
    !src.startsWith('data:') ? h('a', { class: 'btn-link ghost', href: src, target: '_blank', rel: 'noopener noreferrer' }, 'Open in a new tab') : null,
    h('button', { type: 'button', class: 'ghost', onclick: () => close() }, 'Close'));
  close = modal(alt || 'Image', [h('div', { class: 'md-full' }, h('img', { src, alt: alt || '' })), actions],
    { wide: true, image: true });
}

// Makes an image that fits the column, keeps its proportions and opens at full size when
// pressed. Without alt text the button still has a name.
export function image(src, alt) {
  return h('button', {
    type: 'button', class: 'md-img', title: 'Open full size', onclick: () => openImage(src, alt),
  }, h('img', { src, alt, loading: 'lazy' }));
}

// Makes the chip of a link to an attachment: its name (the link's text, given as what the link
// holds, else the file's own name) and its size once the client knows it. It opens in a new
// tab, where the browser shows or downloads it. Gives the chip and the element of its name.
export function fileChip(url, id, labelled) {
  const name = h('span', { class: 'file-name' }, labelled ? null : 'File');
  const size = h('span', { class: 'file-size' });
  const chip = h('a', { class: 'file-chip', href: url, target: '_blank', rel: 'noopener noreferrer' },
    h('span', { class: 'file-glyph', 'aria-hidden': 'true' }), name, size);
  fileInfo(id, (f) => {
    if (!labelled && f.name) fill(name, f.name);
    if (Number.isFinite(f.size)) fill(size, sizeText(f.size));
  });
  return [chip, name];
}
