// What a shared link's visitor may follow in a rendered page. The renderer is told the shared
// part as the whole notebook (see share.js), so a link to a page inside it is a link; this turns
// the rest of what it makes for the notebook into plain text: a link to a page outside the share
// (which the renderer offers to create), a tag (whose feed is the notebook's), an embed of a page
// outside, and, when the share does not serve them, the attachments.

import { h } from '../core/toolkit.js';

// Gives root with what a visitor may not follow made plain; files tells whether the share serves
// the attachments its pages show.
export function forVisitor(root, files) {
  for (const el of root.querySelectorAll('.embed-missing, [data-embed-outside]')) {
    el.replaceWith(h('span', { class: 'shared-note' }, 'not shared'));
  }
  for (const a of root.querySelectorAll('a[href^="#/link/"], a[href^="#/tag/"], a.wikilink.missing')) {
    a.replaceWith(h('span', { class: 'shared-plain' }, a.textContent));
  }
  if (!files) {
    for (const el of root.querySelectorAll('.md-img, a.file-chip')) {
      el.replaceWith(h('span', { class: 'shared-note' }, 'Attachment not shared'));
    }
  }
  return root;
}
