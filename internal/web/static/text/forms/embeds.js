// Embeds: "![[Page]]", "![[Page#Heading]]" (that section) and "![[Page#^id]]" (that block)
// show the other page's text read-only in a frame with a link to open it; "![[file.ext]]"
// shows an attachment by its name: a picture (with a size, "![[pic.png|300]]" or "|300x200"),
// a sound or a video with its player, a PDF in the browser's viewer, anything else as its
// chip. A page embedding itself, on any level, and embeds past the third level stop with a
// note. Pictures of "![alt|300](…)" take their size the same way.

import { api } from '../../core/api.js';
import { h } from '../../core/toolkit.js';
import { hrefOf, noteUrl, pageByTitle, S } from '../../state/state.js';
import { fileAddress, loadFiles } from '../../state/files.js';
import { build, builders, parse } from '../engine.js';
import { slug } from '../inline.js';
import { blockAnchor } from './blockrefs.js';
import { linkParts, pictureSize } from './names.js';

// How deep embeds go inside embeds.
export const EMBED_DEPTH = 3;

// Where the next "]]" of a text is from a place on, remembered from the last look: a line of
// many "![[" without an end looks once, not once for each of them.
let closeSeen = { src: null, from: 0, at: -1 };
function nextClose(src, from) {
  const seen = closeSeen;
  if (seen.src === src && from >= seen.from && (seen.at < 0 || from <= seen.at)) return seen.at;
  const at = src.indexOf(']]', from);
  closeSeen = { src, from, at };
  return at;
}

// The inline rule: "![[" … "]]" on one line.
function embedRule(state, silent) {
  const src = state.src;
  const pos = state.pos;
  if (src.charCodeAt(pos) !== 0x21 || !src.startsWith('[[', pos + 1)) return false;
  const end = nextClose(src, pos + 3);
  if (end < 0) return false;
  const inner = src.slice(pos + 3, end);
  if (!inner.trim() || inner.includes('\n') || inner.includes('[[')) return false;
  if (!silent) {
    const token = state.push('embed', '', 0);
    token.content = inner;
    token.meta = linkParts(inner);
  }
  state.pos = end + 2;
  return true;
}

// A picture's size asked in its text, "![alt|300](…)", taken off the text into the token.
function imageSizes(state) {
  for (const block of state.tokens) {
    if (block.type !== 'inline' || !block.children) continue;
    for (const t of block.children) {
      if (t.type !== 'image' || !t.children || !t.children.length) continue;
      const last = t.children[t.children.length - 1];
      const bar = last.type === 'text' ? last.content.lastIndexOf('|') : -1;
      const size = bar >= 0 ? pictureSize(last.content.slice(bar + 1)) : null;
      if (!size) continue;
      last.content = last.content.slice(0, bar).replace(/\\$/, '');
      t.content = t.content.slice(0, t.content.lastIndexOf('|')).replace(/\\$/, '');
      t.meta = Object.assign(t.meta || {}, { size });
    }
  }
}

// The markdown-it plugin.
export function embeds(md) {
  md.inline.ruler.before('image', 'embed', embedRule);
  md.core.ruler.after('inline', 'image_sizes', imageSizes);
}

// Gives the size on an element that has one ({width, height}); the picture keeps its
// proportions when only the width is given.
function sized(el, size) {
  const img = el && (el.tagName === 'IMG' ? el : el.querySelector && el.querySelector('img'));
  if (!img || !size) return el;
  img.setAttribute('width', String(size.width));
  if (size.height) img.setAttribute('height', String(size.height));
  // The page's styles fit pictures to the column; a size asked for wins over them (set from
  // script, as the policy lets no style attribute in).
  img.style.width = size.width + 'px';
  img.style.height = size.height ? size.height + 'px' : 'auto';
  img.classList.add('sized');
  return el;
}

// The kinds of attachments an embed shows in the page, by their type.
function fileKind(f) {
  const type = String(f.type || '');
  if (type.startsWith('image/')) return 'picture';
  if (type.startsWith('audio/')) return 'audio';
  if (type.startsWith('video/')) return 'video';
  if (type === 'application/pdf') return 'pdf';
  return 'file';
}

// Gives the attachment called name, or null.
function fileNamed(name) {
  const want = name.toLowerCase();
  for (const f of S.files.values()) if (String(f.name || '').toLowerCase() === want && !f.trashed) return f;
  return null;
}

// Makes what an attachment embeds as.
function fileEmbed(f, size, label) {
  const src = fileAddress('/api/files/' + encodeURIComponent(f.id));
  const name = label && !size ? label : f.name;
  switch (fileKind(f)) {
    case 'picture':
      return sized(h('img', { class: 'md-embed-img', src, alt: name, loading: 'lazy' }), size);
    case 'audio':
      return h('audio', { class: 'md-embed-audio', src, controls: true, preload: 'metadata', 'aria-label': name });
    case 'video':
      return h('video', { class: 'md-embed-video', src, controls: true, preload: 'metadata', 'aria-label': name });
    case 'pdf':
      return h('div', { class: 'md-embed md-embed-pdf' },
        h('div', { class: 'md-embed-head' }, h('span', { class: 'md-embed-title' }, f.name),
          h('a', { class: 'md-embed-open', href: src, target: '_blank', rel: 'noopener noreferrer' }, 'Open')),
        h('iframe', { class: 'md-embed-frame', src, title: f.name, loading: 'lazy' }));
    default:
      return h('a', { class: 'file-chip', href: src, target: '_blank', rel: 'noopener noreferrer' },
        h('span', { class: 'file-glyph', 'aria-hidden': 'true' }), h('span', { class: 'file-name' }, f.name));
  }
}

// Gives the tokens of the part of a text an anchor names: the section under a heading (up to
// the next heading of its level or above), the block called "^id", or the whole text
// (without its properties).
export function embeddedPart(tokens, anchor) {
  if (!anchor) return tokens.filter((t) => t.type !== 'front_matter');
  if (anchor.startsWith('^')) {
    const id = blockAnchor(anchor.slice(1));
    const at = tokens.findIndex((t) => t.attrGet && t.attrGet('id') === id);
    if (at < 0) return null;
    let depth = 0;
    for (let j = at; j < tokens.length; j++) {
      depth += tokens[j].nesting;
      if (depth <= 0) return tokens.slice(at, j + 1);
    }
    return tokens.slice(at);
  }
  const want = slug(anchor);
  const at = tokens.findIndex((t, i) => t.type === 'heading_open' && slug(tokens[i + 1].content) === want);
  if (at < 0) return null;
  const level = Number(tokens[at].tag.slice(1));
  let end = at + 1;
  while (end < tokens.length && !(tokens[end].type === 'heading_open' && Number(tokens[end].tag.slice(1)) <= level)) end++;
  return tokens.slice(at, end);
}

// Gives the ID of the page the rendering is of, if any: the one given by the renderer, else
// the page on screen.
function pageOf(env) {
  if (env && env.tarn && env.tarn.page) return env.tarn.page;
  const m = /^#\/p\/([^/]+)/.exec((globalThis.location && location.hash) || '');
  return m ? decodeURIComponent(m[1]) : null;
}

// The texts of embedded pages, by ID and time of change as the page list gives them, so that a
// text drawn again (Live mode draws a block at each change) does not ask the server again.
const texts = new Map();
function pageText(page) {
  const key = page.id + '@' + (page.updated || '');
  let got = texts.get(key);
  if (!got) {
    got = api('GET', noteUrl(page.id)).then((n) => (n && n.body) || '');
    got.catch(() => texts.delete(key));
    if (texts.size > 50) texts.clear();
    texts.set(key, got);
  }
  return got;
}

// Makes the frame of an embedded page and fills it once its text is here.
function pageEmbed(page, parts, env) {
  const chain = (env.tarn && env.tarn.embeds) || [pageOf(env)].filter(Boolean);
  const title = parts.anchor ? page.title + ' › ' + parts.anchor.replace(/^\^/, '') : page.title;
  const anchor = !parts.anchor ? '' : '/' + encodeURIComponent(parts.anchor.startsWith('^')
    ? blockAnchor(parts.anchor.slice(1)) : 'h-' + slug(parts.anchor));
  const body = h('div', { class: 'md-embed-body' });
  const frame = h('div', { class: 'md-embed', role: 'group', 'aria-label': 'Embedded: ' + title },
    h('div', { class: 'md-embed-head' }, h('span', { class: 'md-embed-title' }, title),
      h('a', { class: 'md-embed-open', href: hrefOf(page) + anchor, 'aria-label': 'Open ' + page.title }, 'Open')),
    body);
  const note = (text) => body.replaceChildren(h('p', { class: 'md-embed-note', role: 'note' }, text));
  if (chain.includes(page.id)) {
    note('This page is already shown here; it is not embedded in itself again.');
    return frame;
  }
  const depth = (env.tarn && env.tarn.embedDepth) || 0;
  if (depth >= EMBED_DEPTH) {
    note('Embeds stop after ' + EMBED_DEPTH + ' levels; open the page to read on.');
    return frame;
  }
  body.setAttribute('aria-busy', 'true');
  pageText(page).then((text) => {
    const inner = { tarn: Object.assign({}, env.tarn, { ctx: null, embeds: [...chain, page.id], embedDepth: depth + 1, onTask: null, page: page.id }) };
    const part = embeddedPart(parse(text, inner), parts.anchor);
    body.removeAttribute('aria-busy');
    if (!part) note('"' + parts.anchor + '" is not in ' + page.title + '.');
    else {
      body.replaceChildren();
      build(part, inner, body);
    }
  }, () => {
    body.removeAttribute('aria-busy');
    note('Could not load ' + page.title + '.');
  });
  return frame;
}

// Makes the link of an embed whose page does not exist yet.
function missingLink(parts) {
  return h('a', {
    class: 'wikilink missing embed-missing', href: '#/link/' + encodeURIComponent(parts.name),
    title: 'No page called "' + parts.name + '" yet. Click to create it.',
  }, parts.label || parts.name);
}

// Shows an embed: a page first, then an attachment of that name (once the client knows the
// notebook's files), else the link to make the page.
function embed(t, env) {
  const parts = t.meta;
  const page = parts.name ? pageByTitle(parts.name) : null;
  if (page) return pageEmbed(page, parts, env);
  const size = pictureSize(parts.label);
  const f = fileNamed(parts.name);
  if (f) return fileEmbed(f, size, parts.label);
  if (!/\.[A-Za-z0-9]{1,8}$/.test(parts.name)) return missingLink(parts);
  // A file name the client does not know yet: asked for once the notebook's list is here.
  const slot = h('span', { class: 'md-embed-wait' }, missingLink(parts));
  loadFiles().then(() => {
    const got = fileNamed(parts.name);
    if (got) slot.replaceChildren(fileEmbed(got, size, parts.label));
  }, () => {});
  return slot;
}

// Gives the builders; the picture builder of the engine is wrapped to take a size.
export function embedBuilders() {
  const image = builders.image;
  return {
    embed,
    image: (t, env, more) => {
      const el = image ? image(t, env, more) : null;
      return t.meta && t.meta.size && el && typeof el === 'object' && !Array.isArray(el) ? sized(el, t.meta.size) : el;
    },
  };
}
