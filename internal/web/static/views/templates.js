// Templates: the pages under the templates page (a preference; "Templates" unless changed).
// "New page from template" makes a page of one, the slash command "Template" puts one into the
// text, and a new journal day starts with the journal template's text. Templates are ordinary
// pages otherwise: found by search, exported, edited like any other.

import { api } from '../core/api.js';
import { h, modal, parseDay } from '../core/toolkit.js';
import { refreshPages } from '../state/pages.js';
import { prefs } from '../state/prefs.js';
import { childrenOf, noteUrl, pageByTitle } from '../state/state.js';
import { fillTemplate } from '../text/templates.js';

// Gives the templates, in list order: the pages directly under the templates page.
export function templatePages() {
  const home = pageByTitle(prefs().templates_page);
  return home ? childrenOf(home.id) : [];
}

// Gives the text of the template page p filled for a page titled title.
async function filled(p, title, now) {
  const n = await api('GET', noteUrl(p.id));
  return fillTemplate(n.body || '', { title, now: now || new Date() });
}

// Asks which template, under the dialog's title, with a field for the new page's title when
// named; resolves to { page, name } for the template chosen, or null.
function chooseTemplate(title, named) {
  return new Promise((resolve) => {
    let chosen = null;
    const list = templatePages();
    const field = named ? h('input', {
      type: 'text', id: 'template-title', class: 'field-input', placeholder: 'Untitled',
    }) : null;
    const body = list.length
      ? h('div', { class: 'stack template-list' },
        named ? [h('label', { for: 'template-title' }, 'Title of the new page'), field] : null,
        list.map((p) => h('button', {
          type: 'button', class: 'ghost menu-item',
          onclick: () => {
            chosen = { page: p, name: field ? field.value.trim() : '' };
            close();
          },
        }, p.name || 'Untitled')))
      : h('p', { class: 'dim' }, 'No templates yet: the pages under the page "' +
        prefs().templates_page + '" are templates.');
    const close = modal(title, body, { onClose: () => resolve(chosen) });
  });
}

// "New page from template": makes a page of the chosen template's text, with the title given
// (untitled when none), and opens it.
export async function newPageFromTemplate() {
  const c = await chooseTemplate('New page from template', true);
  if (!c) return;
  const n = await api('POST', '/api/notes', { title: c.name, body: await filled(c.page, c.name) });
  await refreshPages();
  location.hash = '#/p/' + encodeURIComponent(n.id);
}

// The slash command "Template": resolves to the chosen template's text filled for the page
// titled title, or '' when none was chosen.
export async function pickTemplate(title) {
  const c = await chooseTemplate('Insert a template', false);
  return c ? filled(c.page, title) : '';
}

// Gives the text a new journal day starts with: the journal template's, filled for that day
// (its date, the time now), or '' when there is none.
export async function journalStart(date) {
  const name = prefs().journal_template;
  if (!name) return '';
  await refreshPages();
  const p = templatePages().find((t) => t.name.trim().toLowerCase() === name.trim().toLowerCase());
  if (!p) return '';
  const now = new Date();
  const day = parseDay(date);
  day.setHours(now.getHours(), now.getMinutes(), now.getSeconds());
  return filled(p, date, day);
}
