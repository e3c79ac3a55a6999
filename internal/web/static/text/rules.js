// Tarn's own forms as markdown-it rules: page links [[Title]], [[Title|label]],
// [[Title#Heading]] and [[#Heading]]; tags #name (nested with "/"); highlights ==text==; task
// boxes "[ ]" and "[x]" at the start of a list item; and footnotes of which every definition
// is shown, numbered across the whole page by the renderer. Their elements are text/build.js's.

// Unicode white space as the `\s` of JavaScript's regular expressions.
function isSpace(c) {
  return c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

// [[target]] or [[target|label]]: a target holds no bracket, bar or line end, a label no
// bracket or line end. Gives a token 'wikilink' with meta {target, label}.
function wikilink(state, silent) {
  const s = state.src;
  const start = state.pos;
  if (s.charCodeAt(start) !== 0x5b || s.charCodeAt(start + 1) !== 0x5b) return false;
  const max = state.posMax;
  let i = start + 2;
  while (i < max && !'[]|\n'.includes(s[i])) i++;
  if (i === start + 2 || i >= max) return false;
  let label = null;
  if (s[i] === '|') {
    const from = i + 1;
    i = from;
    while (i < max && !'[]\n'.includes(s[i])) i++;
    label = s.slice(from, i);
  }
  if (s[i] !== ']' || s[i + 1] !== ']') return false;
  if (!silent) {
    const t = state.push('wikilink', '', 0);
    t.meta = { target: s.slice(start + 2, label === null ? i : s.indexOf('|', start)), label };
    t.content = s.slice(start, i + 2);
  }
  state.pos = i + 2;
  return true;
}

const TAG = /[\p{L}\p{N}_][\p{L}\p{N}_/-]*/uy;

// #name after a space, a "(" or the start of the text: letters, digits, "_", "-" and "/" (a
// nested tag), without the "/" or "-" it ends with; a name of digits only stays text. Gives a
// token 'tag' with meta {name} (in lower case).
function tag(state, silent) {
  const s = state.src;
  const at = state.pos;
  if (s.charCodeAt(at) !== 0x23) return false;
  if (at > 0 && s.charCodeAt(at - 1) !== 0x28 && !isSpace(s.charCodeAt(at - 1))) return false;
  TAG.lastIndex = at + 1;
  const m = TAG.exec(s);
  if (!m || at + 1 + m[0].length > state.posMax) return false;
  const name = m[0].replace(/[/-]+$/, '');
  if (!name || /^[0-9]+$/.test(name)) return false;
  if (!silent) {
    const t = state.push('tag', '', 0);
    t.meta = { name: name.toLowerCase() };
    t.content = '#' + name;
  }
  state.pos = at + 1 + name.length;
  return true;
}

// ==text== on one line, its text neither starting nor ending with white space; what is inside
// is read as Markdown. Gives 'mark_open', the inside's tokens, 'mark_close'.
function highlight(state, silent) {
  const s = state.src;
  const start = state.pos;
  if (s.charCodeAt(start) !== 0x3d || s.charCodeAt(start + 1) !== 0x3d) return false;
  const end = s.indexOf('==', start + 2);
  if (end < 0 || end + 2 > state.posMax || end === start + 2) return false;
  const nl = s.indexOf('\n', start + 2);
  if ((nl >= 0 && nl < end) || isSpace(s.charCodeAt(start + 2)) || isSpace(s.charCodeAt(end - 1))) return false;
  if (!silent) {
    const max = state.posMax;
    state.push('mark_open', 'mark', 1);
    state.pos = start + 2;
    state.posMax = end;
    state.md.inline.tokenize(state);
    state.push('mark_close', 'mark', -1);
    state.posMax = max;
  }
  state.pos = end + 2;
  return true;
}

const TASK = /^\[([ xX])\](?:[ \t]|$)/;

// Gives line n of a text.
function lineOf(src, n) {
  let at = 0;
  for (let k = 0; k < n; k++) {
    const nl = src.indexOf('\n', at);
    if (nl < 0) return '';
    at = nl + 1;
  }
  const end = src.indexOf('\n', at);
  return src.slice(at, end < 0 ? src.length : end);
}

// Marks a list item whose text starts with "[ ] " or "[x] " as a task: meta.task {done, line}
// on its opening token, the box's text taken out of its first text.
function tasks(state) {
  const ts = state.tokens;
  for (let i = 2; i < ts.length; i++) {
    const t = ts[i];
    if (t.type !== 'inline' || ts[i - 1].type !== 'paragraph_open' || ts[i - 2].type !== 'list_item_open') continue;
    const m = TASK.exec(t.content);
    const first = t.children && t.children[0];
    if (!m || !first || first.type !== 'text' || !TASK.test(first.content)) continue;
    const item = ts[i - 2];
    // An item of the box alone is a task only when a space follows the box as written.
    if (t.content.length === 3 && !(item.map && /\][ \t]/.test(lineOf(state.src, item.map[0])))) continue;
    first.content = first.content.slice(4);
    t.content = t.content.slice(4);
    item.meta = { ...item.meta, task: { done: m[1] !== ' ', line: item.map ? item.map[0] : 0 } };
  }
}

// The footnotes of a text: every definition is shown, also one no mark uses (so that nothing
// written is hidden), in a block at the end; marks are numbered by the renderer across the
// whole page, which may be read in parts. Takes the place of the plugin's own tail.
function notesTail(state) {
  const notes = state.env.footnotes;
  if (!notes) return;
  const defs = [];
  const open = []; // the definitions being read; one may be written inside another
  state.tokens = state.tokens.filter((t) => {
    if (t.type === 'footnote_reference_open') {
      open.push({ label: t.meta.label, map: t.map, tokens: [] });
      return false;
    }
    if (t.type === 'footnote_reference_close') {
      const d = open.pop();
      if (d && !defs.some((x) => x.label === d.label)) defs.push(d);
      return false;
    }
    if (open.length) open[open.length - 1].tokens.push(t);
    return !open.length;
  });
  if (!defs.length) return;
  // Notes in the order their marks first come, then the others.
  const order = new Map((notes.list || []).map((x, k) => [x.label, k]));
  defs.sort((a, b) => (order.has(a.label) ? order.get(a.label) : 1e9) - (order.has(b.label) ? order.get(b.label) : 1e9));
  const block = new state.Token('footnote_block_open', 'section', 1);
  state.tokens.push(block);
  for (const d of defs) {
    const open = new state.Token('footnote_open', 'li', 1);
    open.meta = { label: d.label };
    open.map = d.map;
    state.tokens.push(open, ...d.tokens, new state.Token('footnote_close', 'li', -1));
  }
  state.tokens.push(new state.Token('footnote_block_close', 'section', -1));
}

// Adds the rules to the engine md.
export function tarnRules(md) {
  md.inline.ruler.before('link', 'wikilink', wikilink);
  md.inline.ruler.before('link', 'tag', tag);
  md.inline.ruler.before('emphasis', 'highlight', highlight);
  md.core.ruler.after('inline', 'tasks', tasks);
  md.core.ruler.at('footnote_tail', notesTail);
  // Notes written inside the text (^[...]) are not among Tarn's forms.
  md.inline.ruler.disable('footnote_inline');
}
