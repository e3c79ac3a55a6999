// Renders texts with the client's Markdown renderer inside the real page and gives each
// result as a compact shape: tag, classes after dots, the attributes that matter in brackets,
// children in parentheses, text as JSON strings. Shared by the renderer's table tests.

// The attributes a shape shows.
const ATTRS = ['href', 'title', 'target', 'rel', 'type', 'aria-label', 'start', 'id', 'src', 'alt'];

// Gives the shape of md(text) for each text.
export function shapes(page, texts) {
  return page.evaluate(async ([list, attrs]) => {
    // The renderer's module, once its engine is loaded.
    const { engineReady, md: render } = await import('/text/markdown.js');
    await engineReady;
    const shape = (n) => {
      if (n.nodeType === Node.TEXT_NODE) return JSON.stringify(n.textContent);
      let s = n.tagName.toLowerCase();
      for (const c of n.classList) s += '.' + c;
      const shown = attrs.filter((a) => n.hasAttribute(a)).map((a) => a + '=' + n.getAttribute(a));
      if (n.tagName === 'INPUT') {
        if (n.checked) shown.push('checked');
        if (n.disabled) shown.push('disabled');
      }
      if (shown.length) s += '[' + shown.join(' ') + ']';
      // Adjacent text nodes read as one piece, as they do on screen.
      const kids = [];
      for (const k of n.childNodes) {
        if (k.nodeType === Node.TEXT_NODE && kids.length && kids[kids.length - 1].nodeType === Node.TEXT_NODE) {
          kids[kids.length - 1] = document.createTextNode(kids[kids.length - 1].textContent + k.textContent);
        } else kids.push(k);
      }
      return kids.length ? s + '(' + kids.map(shape).join(',') + ')' : s;
    };
    return list.map((text) => [...render(text).childNodes].map(shape).join(','));
  }, [texts, ATTRS]);
}

export const EXT = 'target=_blank rel=noopener noreferrer';

// The shape of a link to a page that does not exist yet.
export const missing = (title) =>
  `a.wikilink.missing[href=#/link/${encodeURIComponent(title)} title=No page called "${title}" yet. Click to create it.]`;

// The shape of a code block in language lang ('' for none) around the shape of its code.
export const codeBlock = (lang, code) =>
  `div.md-code(div.md-code-bar(${lang ? `span.md-lang("${lang}"),` : ''}` +
  `button.md-copy[type=button aria-label=Copy the ${lang ? lang + ' ' : ''}code]("Copy")),pre(${code}))`;
