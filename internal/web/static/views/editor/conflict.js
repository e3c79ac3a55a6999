// The conflict notice: the page changed elsewhere since this device last had it. The person
// compares the two texts, then keeps their own version or takes the other one; the text given
// up goes into the page's history, so either choice loses nothing.

import { api } from '../../core/api.js';
import { MSG_CONFLICT } from '../../core/save.js';
import { act, btn, fill, h, toast } from '../../core/toolkit.js';
import { noteUrl } from '../../state/state.js';

const MSG_KEPT = 'Your text is kept in History';

// The places where both devices changed the same lines, as the server's merge found them: the
// two versions of those lines only.
function conflictLines(conflicts) {
  return h('div', { class: 'conflict-lines' }, conflicts.map((c) => h('div', { class: 'conflict-place' },
    h('p', null, h('strong', null, c.line ? 'Line ' + c.line : 'Title')),
    h('p', null, 'Here:'), h('pre', { class: 'conflict-ours' }, c.ours || '(removed)'),
    h('p', null, 'Other device:'), h('pre', { class: 'conflict-theirs' }, c.theirs || '(removed)'))));
}

// Shows the notice for other, the page as the server holds it now, in ed's notice, with the
// lines in conflict when the server named them; the choices hand over to ed.saver (resolved),
// ed.save and ed.load.
export function showConflict(ed, other, conflicts) {
  const { fixedTitle, titleEl, ta } = ed;
  // What each choice throws away, before choosing: the other text against the one here.
  const compare = h('div', { class: 'conflict-compare', hidden: true });
  const toggle = btn('Compare', null, act(async () => {
    const open = compare.hidden;
    // The diff's module loads when first asked for, not with the page.
    const { diffView } = open ? await import('../history.js') : {};
    fill(compare, open ? [
      !fixedTitle && (other.title || '') !== titleEl.value
        ? h('p', { class: 'history-retitle' }, 'Title here: ', h('strong', null, titleEl.value || 'Untitled'),
          '. Other: ', h('strong', null, other.title || 'Untitled'), '.')
        : null,
      diffView(ta.value, other.body || '', { del: 'only in your version', add: 'only in the other version' }),
    ] : null);
    compare.hidden = !open;
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  }), 'ghost small-btn');
  toggle.setAttribute('aria-expanded', 'false');
  ed.showNotice('conflict', h('div', { class: 'notice-body' },
    h('p', null, MSG_CONFLICT),
    Array.isArray(conflicts) && conflicts.length ? conflictLines(conflicts) : null,
    h('div', { class: 'actions' },
      btn('Keep my version', null, () => keepMine(ed, other), 'ghost small-btn'),
      btn('Use the other version', null, act(() => useOther(ed, other)), 'ghost small-btn'),
      toggle),
    compare));
}

// The person's version replaces the other one.
function keepMine(ed, other) {
  ed.cur = other;
  ed.saver.resolved();
  ed.titleDirty = !ed.fixedTitle && ed.titleEl.value !== (other.title || '');
  ed.bodyDirty = ed.ta.value !== (other.body || '');
  // The next save overwrites another device's text, which the server then keeps in the history
  // however recently it kept a version of this page.
  ed.keepOther = ed.isDirty();
  ed.hideNotice();
  ed.setStatus(ed.isDirty() ? 'Unsaved' : 'Saved');
  ed.save();
}

// The other version replaces the person's, whose text the server keeps in the page's history
// first. Until it has it, the choice stays open and nothing is given up.
async function useOther(ed, other) {
  const title = ed.fixedTitle ? other.title || '' : ed.titleEl.value;
  const kept = ed.ta.value !== (other.body || '') || title !== (other.title || '');
  if (kept) await api('POST', noteUrl(other.id) + '/history', { title, body: ed.ta.value });
  ed.keepOther = false;
  ed.saver.resolved();
  ed.load(other);
  // The text is not gone, and the person is told where it is.
  if (kept) toast(MSG_KEPT, false, ed.showHistory ? { label: 'Open History', fn: ed.showHistory } : undefined);
}
