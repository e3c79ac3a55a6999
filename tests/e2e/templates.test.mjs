// Template text: placeholders filled with the new page's title and the moment, in the format
// letters templates brought over from Obsidian use.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { fillTemplate, formatMoment } from '../../internal/web/static/text/templates.js';

// Tuesday 5 March 2024, 09:07:03 in the morning, and 21:45:30 in the evening (local time).
const MORNING = new Date(2024, 2, 5, 9, 7, 3);
const EVENING = new Date(2024, 11, 25, 21, 45, 30);
const MIDNIGHT = new Date(2031, 0, 1, 0, 5, 0);

test('formats write the moment with each letter as Obsidian does', () => {
  const cases = [
    [MORNING, 'YYYY-MM-DD', '2024-03-05'],
    [MORNING, 'YY/M/D', '24/3/5'],
    [MORNING, 'dddd, MMMM D', 'Tuesday, March 5'],
    [MORNING, 'ddd DD MMM', 'Tue 05 Mar'],
    [MORNING, 'HH:mm:ss', '09:07:03'],
    [MORNING, 'H h hh A a', '9 9 09 AM am'],
    [EVENING, 'H h hh A a', '21 9 09 PM pm'],
    [MIDNIGHT, 'HH hh h A', '00 12 12 AM'],
    [EVENING, 'MMMM MMM MM M', 'December Dec 12 12'],
    // Bracketed text is kept as written, letters and all.
    [MORNING, '[Week of] YYYY [at] HH', 'Week of 2024 at 09'],
    [MORNING, '[]YYYY', '2024'],
    // Other characters pass through untouched.
    [MORNING, 'YYYY.MM.DD_x', '2024.03.05_x'],
  ];
  for (const [d, format, want] of cases) assert.equal(formatMoment(d, format), want, format);
});

test('placeholders fill with the title, the date and the time', () => {
  const cases = [
    ['# {{title}}', '# Trip to Oslo'],
    ['{{date}} {{time}}', '2024-03-05 09:07'],
    ['{{ date }}', '2024-03-05'],
    ['{{date:dddd D MMMM YYYY}}', 'Tuesday 5 March 2024'],
    ['{{time:h:mm A}}', '9:07 AM'],
    ['{{date:}}', '2024-03-05'],
    ['{{title}} and {{title}}', 'Trip to Oslo and Trip to Oslo'],
    // Unknown placeholders and a title with a format stay as written.
    ['{{author}} {{title:YYYY}}', '{{author}} {{title:YYYY}}'],
    ['{date} {{date', '{date} {{date'],
    // A title carrying placeholder-like text or $ signs is put in as it is.
    ['{{title}}', '$& {{date}}', '$& {{date}}'],
  ];
  for (const [text, want, title = 'Trip to Oslo'] of cases) {
    assert.equal(fillTemplate(text, { title, now: MORNING }), want, text);
  }
});
