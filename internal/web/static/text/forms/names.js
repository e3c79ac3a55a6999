import { h } from '../../core/toolkit.js';
import { hrefOf, pageByTitle } from '../../state/state.js';
import { blockAnchor } from './blockrefs.js';

// The parts of a link's or an embed's name between "[[" and "]]": the page or file, the
// heading or block after "#", and the label after "|". A table cell escapes its bar as "\|",
// which means the same bar here.

// Gives { name, anchor, label } of inner (label null when there is none; anchor '' when none).
export function linkParts(inner) {
  const text = String(inner);
  const bar = text.indexOf('|');
  let target = bar < 0 ? text : text.slice(0, bar);
  if (bar >= 0 && target.endsWith('\\')) target = target.slice(0, -1);
  const label = bar < 0 ? null : text.slice(bar + 1).trim();
  const hash = target.indexOf('#');
  return {
    name: (hash < 0 ? target : target.slice(0, hash)).trim(),
    anchor: hash < 0 ? '' : target.slice(hash + 1).trim(),
    label,
  };
}

// Gives the size a label asks a picture to take ("300" or "300x200"), or null.
export function pictureSize(label) {
  const m = /^\s*(\d{1,5})(?:\s*x\s*(\d{1,5}))?\s*$/.exec(label || '');
  return m ? { width: Number(m[1]), height: m[2] ? Number(m[2]) : null } : null;
}

// Gives the builder of page links, wrapped to read "\|" as the bar and to open a page at a
// named block ("[[Page#^id]]", "[[#^id]]" for this page's own).
export function linkBuilder(base) {
  return (t, env, ...rest) => {
    const meta = t.meta || {};
    let target = String(meta.target || '');
    let label = meta.label;
    if (target.endsWith('\\')) target = target.slice(0, -1);
    const parts = linkParts(target);
    if (parts.anchor.startsWith('^')) {
      const id = blockAnchor(parts.anchor.slice(1));
      const text = label || (parts.name ? parts.name + ' › ' : '') + parts.anchor.slice(1);
      if (!parts.name) return h('a', { class: 'wikilink', href: location.hash.replace(/^(#\/p\/[^/]+).*$/, '$1') + '/' + id }, text);
      const page = pageByTitle(parts.name);
      if (page) return h('a', { class: 'wikilink', href: hrefOf(page) + '/' + encodeURIComponent(id) }, text);
      target = parts.name;
      label = label || text;
    }
    return base ? base(Object.assign(Object.create(Object.getPrototypeOf(t)), t, { meta: { ...meta, target, label } }), env, ...rest) : null;
  };
}
