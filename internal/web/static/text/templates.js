// Tarn's template text: fills a template's placeholders for a new page. {{title}} is the new
// page's title, {{date}} the day (YYYY-MM-DD), {{time}} the time (HH:mm), and {{date:FORMAT}}
// or {{time:FORMAT}} the moment in a format of the letters Obsidian's templates use, so that
// templates brought over from there fill the same. Pure: the moment is given, never read here.

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
  'September', 'October', 'November', 'December'];
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

// The format letters, longest first so that MMMM is not read as MM twice; text in [brackets]
// is kept as written.
const LETTERS = /\[([^\]]*)\]|YYYY|YY|MMMM|MMM|MM|M|DD|D|dddd|ddd|HH|H|hh|h|mm|ss|A|a/g;

const two = (n) => String(n).padStart(2, '0');

// Gives the moment d in format, as moment.js writes it in English.
export function formatMoment(d, format) {
  const h12 = d.getHours() % 12 || 12;
  const parts = {
    YYYY: () => String(d.getFullYear()).padStart(4, '0'),
    YY: () => two(d.getFullYear() % 100),
    MMMM: () => MONTHS[d.getMonth()],
    MMM: () => MONTHS[d.getMonth()].slice(0, 3),
    MM: () => two(d.getMonth() + 1),
    M: () => String(d.getMonth() + 1),
    DD: () => two(d.getDate()),
    D: () => String(d.getDate()),
    dddd: () => WEEKDAYS[d.getDay()],
    ddd: () => WEEKDAYS[d.getDay()].slice(0, 3),
    HH: () => two(d.getHours()),
    H: () => String(d.getHours()),
    hh: () => two(h12),
    h: () => String(h12),
    mm: () => two(d.getMinutes()),
    ss: () => two(d.getSeconds()),
    A: () => (d.getHours() < 12 ? 'AM' : 'PM'),
    a: () => (d.getHours() < 12 ? 'am' : 'pm'),
  };
  return format.replace(LETTERS, (m, kept) => (kept !== undefined ? kept : parts[m]()));
}

const PLACEHOLDER = /\{\{\s*(title|date|time)\s*(?::([^}]*))?\}\}/g;

// Gives text with its placeholders filled for a page titled title at the moment now. A
// placeholder it does not know is left as written.
export function fillTemplate(text, { title = '', now = new Date() } = {}) {
  return text.replace(PLACEHOLDER, (m, name, format) => {
    if (name === 'title') return format === undefined ? title : m;
    if (format === undefined || format.trim() === '') format = name === 'date' ? 'YYYY-MM-DD' : 'HH:mm';
    return formatMoment(now, format.trim());
  });
}

// The event a text box's slash command "Template" sends up to its owner, who asks which
// template and puts its filled text at the caret.
export const PICK_TEMPLATE = 'tarn-pick-template';
