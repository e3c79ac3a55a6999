// The notebook kept on the device, at BENCH_OFFLINE_PAGES pages (10,000) of about 1 KB each,
// made through the API: the time to make the copy once the setting is turned on, the room it
// takes in the browser's storage, and the time from a start with no network to Home showing
// its notes from the copy.
//
//   TARN_BIN=build/cmd/tarn/tarn node bench/offline.mjs
import { launchBrowser, openPage, signIn, startStack } from '../tests/e2e/harness.mjs';

const pages = Number(process.env.BENCH_OFFLINE_PAGES || 10000);
const BATCH = 50;

const stack = await startStack();
const browser = await launchBrowser();
try {
  const t = await openPage(browser, stack, { allow: [/ERR_INTERNET_DISCONNECTED/, /Failed to load resource/, /Failed to fetch/] });
  const p = t.page;
  await signIn(p, stack, 'bench');
  await p.evaluate(async ([n, batch]) => {
    const line = 'The tide came in over the flats and the boats lifted one by one. ';
    for (let i = 0; i < n; i += batch) {
      const calls = [];
      for (let j = i; j < Math.min(n, i + batch); j++) {
        calls.push(fetch('/api/notes', {
          method: 'POST',
          headers: { 'X-Tarn': '1', 'Content-Type': 'application/json' },
          body: JSON.stringify({ title: 'Page ' + j, body: line.repeat(15) + ' #bench' + (j % 20) }),
        }).then((r) => { if (r.status !== 201) throw new Error('made ' + r.status); }));
      }
      await Promise.all(calls);
    }
  }, [pages, BATCH]);
  await p.goto(stack.base + '/#/settings');
  await p.evaluate(() => navigator.serviceWorker.ready);
  await p.waitForFunction(() => !!navigator.serviceWorker.controller);
  const before = await p.evaluate(async () => (await navigator.storage.estimate()).usage);
  const started = Date.now();
  await p.getByLabel('Keep my notebook on this device for offline use').check();
  await p.getByText(pages.toLocaleString('en') + ' pages kept on this device', { exact: false }).waitFor({ timeout: 600000 });
  const made = Date.now() - started;
  const after = await p.evaluate(async () => (await navigator.storage.estimate()).usage);

  await t.context.setOffline(true);
  const opened = Date.now();
  await p.goto(stack.base + '/');
  await p.locator('.offline-bar').waitFor();
  await p.locator('.main .note').first().waitFor({ timeout: 600000 });
  const start = Date.now() - opened;
  console.log(`offline copy of ${pages.toLocaleString('en')} pages: made in ${(made / 1000).toFixed(1)} s, ` +
    `${((after - before) / 1048576).toFixed(1)} MB in the browser's storage, ` +
    `a start offline shows Home in ${start} ms`);
  await t.context.close();
} finally {
  await browser.close();
  await stack.stop();
}
