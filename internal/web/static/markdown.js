// Tarn's Markdown: text in, elements out. Nothing typed into a page is ever parsed as markup;
// text always ends up in text nodes, and only http(s) addresses become outside links.
'use strict';

// The inline forms, earliest match first and the earlier alternative first at one position:
// code span, bold, italic, page link, labelled link, bare address, tag.
const INLINE_SRC = [
  '`([^`\\n]+)`',
  String.raw`\*\*([^*\n]+)\*\*`,
  String.raw`(?<![\w*])\*([^*\s][^*\n]*?)\*(?![\w*])`,
  String.raw`\[\[([^\[\]|\n]+?)(?:\|([^\[\]\n]*))?\]\]`,
  String.raw`\[([^\]\n]+)\]\((https?:\/\/[^\s)]+)\)`,
  String.raw`(https?:\/\/[^\s<]*[^\s<.,;:!?)\]'"])`,
  String.raw`(?<=^|[\s(])#([\p{L}\p{N}_][\p{L}\p{N}_/-]*)`,
].join('|');

const FENCE = /^\s*```/;
const BLANK = /^\s*$/;
const HEADING = /^(#{1,3})\s([\s\S]+)$/;
const RULE = /^\s*(?:-{3,}|\*{3,})\s*$/;
const LIST_ITEM = /^(\s*)([-*+]|\d+[.)])\s+([\s\S]*)$/;
const TASK = /^\[([ xX])\]\s+([\s\S]*)$/;

// Makes the chip for a tag, linking to its feed.
function tagChip(tag) {
  return h('a', { class: 'chip', href: '#/tag/' + encodeURIComponent(tag) }, '#', tag);
}

// Makes a link to the page with the given title, or to the route that creates it.
function wikiLink(target, label) {
  const title = String(target).trim();
  const text = label ? label : title;
  const page = pageByTitle(title);
  if (page) return h('a', { class: 'wikilink', href: '#/p/' + encodeURIComponent(page.id) }, text);
  return h('a', {
    class: 'wikilink missing', href: '#/link/' + encodeURIComponent(title),
    title: 'No page called "' + title + '" yet. Click to create it.',
  }, text);
}

// Makes a link that leaves the client, opened in a new browsing context.
function extLink(url, label) {
  return h('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, label);
}

// Turns the text of one line into text pieces and inline elements.
function inline(text) {
  const re = new RegExp(INLINE_SRC, 'gu');
  const out = [];
  let last = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) out.push(text.slice(last, m.index));
    last = m.index + m[0].length;
    if (m[1] !== undefined) out.push(h('code', null, m[1]));
    else if (m[2] !== undefined) out.push(h('strong', null, inline(m[2])));
    else if (m[3] !== undefined) out.push(h('em', null, inline(m[3])));
    else if (m[4] !== undefined) out.push(wikiLink(m[4], m[5]));
    else if (m[6] !== undefined) out.push(extLink(m[7], m[6]));
    else if (m[8] !== undefined) out.push(extLink(m[8], m[8]));
    else {
      const tag = m[9].replace(/[/-]+$/, '');
      if (!tag || /^[0-9]+$/.test(tag)) out.push(m[0]);
      else {
        out.push(tagChip(tag.toLowerCase()));
        if (tag.length < m[9].length) out.push(m[9].slice(tag.length));
      }
    }
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

// Formats lines inline, separated by line breaks.
function inlineLines(lines) {
  return lines.map((l, i) => (i ? [h('br'), inline(l)] : inline(l)));
}

// Gives the indent level of a list line: leading white space (a tab counts two) / 2, at most 3.
function indentLevel(space) {
  let n = 0;
  for (const c of space) n += c === '\t' ? 2 : 1;
  return Math.min(3, Math.floor(n / 2));
}

// Makes one list item; onTask(lineIndex, checked) is called when its task box changes.
function listItem(m, index, onTask) {
  const level = indentLevel(m[1]);
  const task = TASK.exec(m[3]);
  if (!task) return h('li', { class: 'ind-' + level }, inline(m[3]));
  const done = task[1] !== ' ';
  const box = h('input', {
    type: 'checkbox', checked: done, disabled: !onTask, 'aria-label': task[2].trim() || 'Task',
    onchange: onTask ? (e) => onTask(index, e.target.checked) : null,
  });
  return h('li', { class: 'task ind-' + level }, box,
    h('span', { class: done ? 'done' : null }, inline(task[2])));
}

// Renders a text into a container of class md (md-big for the large variant). Without onTask
// the task boxes are disabled; with it, a change reports the box's line index and state.
function md(text, onTask, big) {
  const lines = String(text || '').split('\n');
  const root = h('div', { class: big ? 'md md-big' : 'md' });
  let para = [];
  const endPara = () => {
    if (para.length) root.appendChild(h('p', null, inlineLines(para)));
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      endPara();
      const code = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) code.push(lines[i++]);
      root.appendChild(h('pre', null, h('code', null, code.join('\n'))));
      continue;
    }
    if (BLANK.test(line)) {
      endPara();
      continue;
    }
    let m = HEADING.exec(line);
    if (m) {
      endPara();
      root.appendChild(h('h' + (m[1].length + 2), { class: 'md-h' }, inline(m[2])));
      continue;
    }
    if (RULE.test(line)) {
      endPara();
      root.appendChild(h('hr'));
      continue;
    }
    if (line[0] === '>') {
      endPara();
      const quote = [];
      while (i < lines.length && lines[i][0] === '>') {
        const rest = lines[i].slice(1);
        quote.push(/^\s/.test(rest) ? rest.slice(1) : rest);
        i++;
      }
      i--;
      root.appendChild(h('blockquote', null, inlineLines(quote)));
      continue;
    }
    m = LIST_ITEM.exec(line);
    if (m) {
      endPara();
      const list = h(/^\d/.test(line.trimStart()) ? 'ol' : 'ul');
      while (i < lines.length && (m = LIST_ITEM.exec(lines[i]))) {
        list.appendChild(listItem(m, i, onTask));
        i++;
      }
      i--;
      root.appendChild(list);
      continue;
    }
    para.push(line);
  }
  endPara();
  return root;
}
