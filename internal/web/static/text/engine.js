// The Markdown engine: markdown-it reads a text into tokens (CommonMark, with GFM's tables and
// strikethrough, footnotes and bare addresses made links; raw HTML stays text), and build()
// makes elements from those tokens through one table of builders, keyed by token type. Nothing
// is ever made from an HTML string.
//
// How a form of its own is added (a plugin, in text/forms/, imported by text/forms/index.js):
//
//   import { usePlugin } from '../engine.js';
//   import { h } from '../../core/toolkit.js';
//   // A markdown-it plugin (md.block.ruler / md.inline.ruler / md.core.ruler) that makes
//   // tokens of types of its own, e.g. 'callout_open' ... 'callout_close' around block tokens,
//   // or one inline token 'maths_inline' with token.content.
//   function callouts(md, options) { md.core.ruler.after('block', 'callouts', (state) => { ... }); }
//   usePlugin(callouts, {
//     callout_open: (token, env) => { const body = h('div'); return [h('aside', null, body), body]; },
//     maths_inline: (token, env) => h('code', null, token.content),
//   });
//
// A builder is (token, env, build, tokens, i) => what the token shows as (tokens[i] is token, for
// a builder that looks at the tokens after it):
//  - for an opening token (token.nesting === 1): the element the tokens up to its closing one
//    are built into, or [outer, inner]: outer goes into the page, those tokens into inner. The
//    closing token needs no builder.
//  - for any other token: a node, a string, an array of them, or null for nothing. An inline
//    token's children are built with the same table; build(tokens) builds a list of tokens
//    (for a builder that shows token.children or tokens of its own in its own element).
// A builder given for a type replaces the one before (read builders[type] first to wrap it).
// env is the rendering's: markdown-it's env of the parse (footnotes, references), with
// env.tarn = { ctx, onTask, ... } from the renderer (text/markdown.js).
// A token type without a builder shows its text (token.content), so nothing written is hidden.

// The libraries are the server's (internal/web/CMakeLists.txt builds them in), not the client's.
import MarkdownIt from '/vendor/markdown-it.js';
import footnote from '/vendor/markdown-it-footnote.js';
import { h } from '../core/toolkit.js';

// The one engine of the client, set up once.
export const markdown = new MarkdownIt('commonmark', { html: false, linkify: true, typographer: false });
markdown.enable(['table', 'strikethrough', 'linkify']);
markdown.use(footnote);
// Addresses written without their scheme ("www.example.com") are links too.
markdown.linkify.set({ fuzzyLink: true });
// Page links, tags and other forms read their own text; markdown-it's check of link addresses
// is replaced by the renderer's allow-list (text/build.js), which decides what a link shows as.
markdown.validateLink = () => true;

// Builders by token type.
export const builders = Object.create(null);

// Adds a markdown-it plugin to the engine (with its options, if any) and the builders of the
// token types it makes.
export function usePlugin(plugin, more, options) {
  if (plugin) markdown.use(plugin, options);
  if (more) Object.assign(builders, more);
}

// Reads a text into markdown-it's block tokens; env gathers what spans the whole text
// (reference definitions, footnotes).
export function parse(text, env) {
  return markdown.parse(String(text || ''), env);
}

// Builds tokens into elements, appended to parent; env as given to parse.
export function build(tokens, env, parent) {
  const stack = [parent];
  let into = parent;
  const buildList = (list) => {
    const box = document.createDocumentFragment ? document.createDocumentFragment() : h('span');
    build(list, env, box);
    return box.childNodes ? [...box.childNodes] : box.kids;
  };
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.nesting === -1) {
      stack.pop();
      into = stack[stack.length - 1];
      continue;
    }
    const make = builders[t.type];
    let got;
    if (make) got = make(t, env, buildList, tokens, i);
    else if (t.type === 'inline') {
      build(t.children || [], env, into);
      continue;
    } else got = t.nesting === 1 ? null : t.content || null;
    if (t.nesting === 1) {
      // An opening token without an element of its own leaves its tokens where they are.
      const [outer, inner] = Array.isArray(got) ? got : [got, got];
      if (outer) into.appendChild(outer);
      stack.push(inner || into);
      into = inner || into;
      continue;
    }
    append(into, got);
  }
}

// Appends what a builder gave: a node, a string, an array of them, or nothing.
function append(parent, got) {
  if (got === null || got === undefined || got === false) return;
  if (Array.isArray(got)) {
    for (const g of got) append(parent, g);
    return;
  }
  parent.appendChild(typeof got === 'string' ? document.createTextNode(got) : got);
}
