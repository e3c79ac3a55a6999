// Properties: YAML front matter at the very top of a text ("---", its lines, then "---" or
// "...") is shown as a panel of keys and values, never as text. A front matter that is not
// valid YAML shows as a code block with a note. The YAML reader is fetched only when a text
// has front matter.

import { h, loadOnce } from '../../core/toolkit.js';
import { builders } from '../engine.js';
import { linkParts } from './names.js';

const FENCE = /^---[ \t]*$/;
const END = /^(?:---|\.\.\.)[ \t]*$/;

// The block rule: front matter is only the text's first block, at its first line.
function frontMatter(state, startLine, endLine, silent) {
  if (startLine !== 0 || state.blkIndent !== 0 || state.bMarks[0] + state.tShift[0] !== 0) return false;
  const lineText = (n) => state.src.slice(state.bMarks[n], state.eMarks[n]);
  if (!FENCE.test(lineText(0))) return false;
  let line = 1;
  while (line < endLine && !END.test(lineText(line))) line++;
  if (line >= endLine) return false;
  if (silent) return true;
  const token = state.push('front_matter', '', 0);
  token.block = true;
  token.map = [0, line + 1];
  token.content = line > 1 ? state.src.slice(state.bMarks[1], state.eMarks[line - 1]) : '';
  token.markup = '---';
  state.line = line + 1;
  return true;
}

// The markdown-it plugin.
export function properties(md) {
  md.block.ruler.before('table', 'front_matter', frontMatter);
}

// The YAML reader, fetched once the first front matter is shown.
let yaml = null;
const loadYaml = loadOnce(async () => {
  yaml = await import('/vendor/yaml/index.js');
  return yaml;
});

// Gives the properties of a front matter: [[key, value]...], or { error } when it is not a
// map of YAML. Dates stay as written (YAML's core schema keeps them as text).
export function readProperties(reader, text) {
  if (!text.trim()) return { pairs: [] };
  let value;
  try {
    const doc = reader.parseDocument(text, { prettyErrors: false, uniqueKeys: true });
    if (doc.errors.length) return { error: doc.errors[0].message.split('\n')[0] };
    value = doc.toJS({ maxAliasCount: 100 });
  } catch (e) {
    return { error: String((e && e.message) || e).split('\n')[0] };
  }
  if (value === null || value === undefined) return { pairs: [] };
  if (typeof value !== 'object' || Array.isArray(value)) return { error: 'Properties are a list of "key: value" lines' };
  return { pairs: Object.entries(value) };
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$/;

// Shows a date as a date ("4 Jan 2027", with its time when it has one).
function dateOf(text) {
  const m = DATE.exec(text);
  if (!m) return null;
  const day = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  if (day.getUTCMonth() !== +m[2] - 1) return null;
  const shown = day.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' });
  return h('time', { class: 'prop-date', datetime: text }, m[4] ? `${shown} ${m[4]}:${m[5]}` : shown);
}

// Shows one value: lists as chips, tags as tag chips, dates as dates, true and false as boxes,
// maps as their keys and values, anything else as its text.
function valueOf(key, value, tagChip) {
  const tags = /^tags?$/i.test(key);
  if (Array.isArray(value) || (tags && typeof value === 'string')) {
    const list = Array.isArray(value) ? value : value.split(/[\s,]+/).filter(Boolean);
    return h('span', { class: 'prop-list' }, list.map((v) => (tags && typeof v === 'string'
      ? tagChip(v.replace(/^#/, '').toLowerCase())
      : h('span', { class: 'prop-chip' }, scalar(v)))));
  }
  if (value instanceof Date) return dateOf(value.toISOString().slice(0, 10)) || String(value);
  if (typeof value === 'boolean') {
    return h('input', { type: 'checkbox', checked: value, disabled: true, 'aria-label': key });
  }
  if (value && typeof value === 'object') {
    return h('span', { class: 'prop-list' }, Object.entries(value).map(([k, v]) =>
      h('span', { class: 'prop-chip' }, k + ': ', scalar(v))));
  }
  if (typeof value === 'string') return dateOf(value) || scalar(value);
  return scalar(value);
}

// A value that is a page link ("[[Page]]", as other notebooks write links in properties) shows
// as the link.
const LINK = /^\[\[([^\[\]\n]+)\]\]$/;
function scalar(v) {
  if (v === null || v === undefined) return '';
  const link = typeof v === 'string' && builders.wikilink ? LINK.exec(v.trim()) : null;
  if (link) {
    const parts = linkParts(link[1]);
    const target = parts.anchor ? parts.name + '#' + parts.anchor : parts.name;
    return builders.wikilink({ meta: { target, label: parts.label } }, {}) || v;
  }
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// Fills panel with the properties of text, or with the text as code and a note when it is not
// valid YAML.
function fillPanel(panel, text, tagChip) {
  const got = readProperties(yaml, text);
  panel.removeAttribute('aria-busy');
  if (got.error) {
    panel.className = 'md-props md-props-bad';
    panel.replaceChildren(
      h('p', { class: 'prop-note', role: 'note' }, 'These properties are not valid YAML: ' + got.error),
      h('pre', null, h('code', null, text)));
    return;
  }
  panel.replaceChildren(...got.pairs.map(([k, v]) => h('div', { class: 'prop' },
    h('span', { class: 'prop-key' }, k), h('span', { class: 'prop-value' }, valueOf(k, v, tagChip)))));
}

// Gives the builders; tagChip(name) makes the chip of a tag, as the page's own tags are shown.
export function propertyBuilders(tagChip) {
  return {
    front_matter: (t) => {
      const panel = h('section', { class: 'md-props', 'aria-label': 'Properties' });
      if (yaml) fillPanel(panel, t.content, tagChip);
      else {
        panel.setAttribute('aria-busy', 'true');
        loadYaml().then(() => fillPanel(panel, t.content, tagChip), () => {
          panel.replaceChildren(h('pre', null, h('code', null, t.content)));
          panel.removeAttribute('aria-busy');
        });
      }
      return panel;
    },
  };
}
