// Block references: "^id" at the end of a paragraph or a list item names that block, so that
// [[Page#^id]] can open the page at it. The name is taken off the text and kept as the block's
// anchor, "block-" and the name.

// A block's name: letters, digits and "-", after a space at the end of its text.
const NAME = /(?:^|[ \t])\^([A-Za-z0-9-]+)[ \t]*$/;

// Gives the element ID of the block named id.
export function blockAnchor(id) {
  return 'block-' + id;
}

// The markdown-it plugin: a rule run once the inline text is read, taking each block's name
// off the end of its last text and putting it on the paragraph, or on the list item whose first
// paragraph it is.
export function blockRefs(md) {
  md.core.ruler.after('inline', 'block_refs', (state) => {
    const tokens = state.tokens;
    for (let i = 1; i < tokens.length; i++) {
      const t = tokens[i];
      if (t.type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || !t.children) continue;
      const last = t.children[t.children.length - 1];
      if (!last || last.type !== 'text') continue;
      const m = NAME.exec(last.content);
      if (!m) continue;
      last.content = last.content.slice(0, m.index);
      // A trailing soft break before the name goes with it.
      if (!last.content && t.children.length > 1) {
        t.children.pop();
        const prev = t.children[t.children.length - 1];
        if (prev.type === 'softbreak') t.children.pop();
      }
      const item = tokens[i - 2];
      const owner = item && item.type === 'list_item_open' ? item : tokens[i - 1];
      owner.attrSet('id', blockAnchor(m[1]));
      owner.meta = Object.assign(owner.meta || {}, { block: m[1] });
    }
  });
}

// Gives the builders of paragraphs and list items, wrapped to put a named block's anchor on
// the element made (the first one, when a builder gives the outer and the inner element).
export function blockBuilders(builders) {
  const named = (base) => (t, ...rest) => {
    const got = base ? base(t, ...rest) : null;
    const el = Array.isArray(got) ? got[0] : got;
    if (t.meta && t.meta.block && el && el.setAttribute) el.setAttribute('id', blockAnchor(t.meta.block));
    return got;
  };
  return { paragraph_open: named(builders.paragraph_open), list_item_open: named(builders.list_item_open) };
}
