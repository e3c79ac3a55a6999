// The editor's Live mode on long pages, in the browser: the time from a key press to the next
// frame for typing, Enter and ArrowDown (and Shift, which changes nothing: the floor), in the
// middle of a page of 5,000 lines (166 KB, and 378 KB, past the page limit, as a paste leaves
// it), beside the same keys in Edit mode's plain text box in the same run; then the script time
// of View's rendering of each page. Printed, never asserted. Run by bench/run, or
// `TARN_BIN=build/cmd/tarn/tarn node bench/live.mjs`.
import { resolve } from 'node:path';

import { startStack, launchBrowser, openPage, signIn } from '../tests/e2e/harness.mjs';
import { LINES, pageText } from './pages.mjs';

if (process.env.TARN_BIN) process.env.TARN_BIN = resolve(process.env.TARN_BIN);

const ROUNDS = { type: 40, enter: 20, down: 30 };

// Installs the measurement in the page: every keydown notes its time, and the time after the
// frame that follows it (a task queued from the frame's callback runs once it is drawn).
async function installProbe(p) {
  await p.evaluate(() => {
    window.__frames = [];
    document.addEventListener('keydown', (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => window.__frames.push(performance.now() - t0);
        ch.port2.postMessage(0);
      });
    }, true);
  });
}

// Presses key n times, each after the last one's frame; gives the times in milliseconds.
async function measure(p, key, n) {
  await p.evaluate(() => { window.__frames = []; });
  for (let i = 0; i < n; i++) {
    await p.keyboard.press(key);
    await p.waitForFunction((k) => window.__frames.length > k, i);
  }
  return p.evaluate(() => window.__frames.slice());
}

// Gives the median and the 95th percentile of a list of times.
function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95) };
}

// Puts a text into the page's editor as a paste would, in Edit mode.
async function putText(p, text) {
  await p.getByRole('button', { name: 'Edit', exact: true }).click();
  await p.evaluate((v) => {
    const ta = document.querySelector('textarea.write.big');
    ta.value = v;
    ta.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

// Places the caret in the middle of the page in the mode shown: in Live, on the rendered line
// of the middle plain paragraph; in Edit, at the end of that line of the text box.
async function caretInMiddle(p, mode) {
  if (mode === 'Live') {
    await p.evaluate(() => {
      const rows = [...document.querySelectorAll('.live .live-line')];
      const row = rows.slice(Math.floor(rows.length / 2)).find((r) => r.querySelector('p'));
      row.scrollIntoView({ block: 'center' });
      row.click();
    });
    await p.waitForFunction(() => document.activeElement?.classList.contains('live-edit'));
  } else {
    await p.evaluate(() => {
      const ta = document.querySelector('textarea.write.big');
      const at = ta.value.indexOf('\n', Math.floor(ta.value.length / 2));
      ta.focus();
      ta.setSelectionRange(at, at);
    });
  }
}

async function run() {
  const stack = await startStack();
  const browser = await launchBrowser();
  const rows = [];
  const views = [];
  try {
    for (const kb of [166, 378]) {
      const text = pageText(kb * 1024);
      for (const mode of ['Live', 'Edit']) {
        // A context of its own for each run: no dialog about the text left by the last one.
        const t = await openPage(browser, stack, { allow: [/./] });
        const p = t.page;
        await signIn(p, stack, 'bench');
        await p.goto(stack.base + '/#/new');
        await p.locator('textarea.write.big').waitFor({ state: 'attached' });
        await putText(p, text);
        await p.getByRole('button', { name: mode, exact: true }).click();
        if (mode === 'Live') {
          await p.waitForFunction((n) => document.querySelectorAll('.live .live-line').length > n, LINES / 2);
        }
        await installProbe(p);
        await caretInMiddle(p, mode);
        // A key that changes nothing: the floor the frame clock sets for the others.
        const got = { 'no change': await measure(p, 'Shift', ROUNDS.down) };
        got.typing = await measure(p, 'x', ROUNDS.type);
        got.Enter = await measure(p, 'Enter', ROUNDS.enter);
        await caretInMiddle(p, mode);
        got.ArrowDown = await measure(p, 'ArrowDown', ROUNDS.down);
        for (const [what, xs] of Object.entries(got)) rows.push({ kb, mode, what, n: xs.length, ...stats(xs) });
        await t.context.close();
      }
      // View: the script time of rendering the whole page, the least of five.
      const t = await openPage(browser, stack, { allow: [/./] });
      await signIn(t.page, stack, 'bench');
      views.push([kb, await t.page.evaluate(async (src) => {
        const m = await import('/text/markdown.js');
        if (m.engineReady) await m.engineReady;
        let best = Infinity;
        for (let i = 0; i < 5; i++) {
          const t0 = performance.now();
          m.md(src, null, true);
          best = Math.min(best, performance.now() - t0);
        }
        return best;
      }, text)]);
      await t.context.close();
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
  console.log(`Live mode, key press to next frame, ${LINES} lines (ms; Edit mode's text box as reference)`);
  console.log('page'.padEnd(8) + 'mode'.padEnd(6) + 'key'.padEnd(11) + 'n'.padStart(4) +
    'median'.padStart(9) + 'p95'.padStart(9));
  for (const r of rows) {
    console.log((r.kb + ' KB').padEnd(8) + r.mode.padEnd(6) + r.what.padEnd(11) + String(r.n).padStart(4) +
      r.median.toFixed(1).padStart(9) + r.p95.toFixed(1).padStart(9));
  }
  console.log('View, the whole page rendered (script ms, least of 5)');
  for (const [kb, ms] of views) console.log((kb + ' KB').padEnd(8) + ms.toFixed(1).padStart(9));
}

await run();
