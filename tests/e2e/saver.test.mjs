// The page saver's state machine under Node, without a browser: tables of event sequences (edits,
// saves asked for, timers firing, replies and failures of each kind) and the states, requests
// and request keys each must lead to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SAVE_JS = join(here, '..', '..', 'internal', 'web', 'static', 'core', 'save.js');
// The module has no imports, so it loads as it is served.
const saveModule = () => import('data:text/javascript,' + encodeURIComponent(readFileSync(SAVE_JS, 'utf8')));

// Failures as the client's api() makes them.
const FAIL = {
  offline: () => Object.assign(new Error('Could not reach Tarn.'), { offline: true }),
  e500: () => Object.assign(new Error('Could not save the page'), { status: 500, data: {} }),
  e503: () => Object.assign(new Error('Unavailable'), { status: 503, data: {} }),
  e507: () => Object.assign(new Error("The server's disk is full"), { status: 507, data: { code: 'disk_full' } }),
  e401: () => Object.assign(new Error('Session ended'), { status: 401, data: {} }),
  conflict: () => Object.assign(new Error('Changed elsewhere'), { status: 409, data: { note: { body: 'theirs' } } }),
  taken: () => Object.assign(new Error('Taken'), { status: 422, data: { code: 'title_taken' } }),
  tooLong: () => Object.assign(new Error('That page is too long'), { status: 413, data: {} }),
};

// A saver over a fake page whose text is `text` and saved text `saved`, fake timers and a
// fake server whose answers the test gives one at a time.
async function rig() {
  const { makeSaver, AUTOSAVE_MS, RETRY_SIGNIN_MS, RETRY_OFFLINE_MS } = await saveModule();
  const page = { text: '', saved: '', states: [], sent: [], failures: [], again: false };
  let clock = 0;
  let nextId = 1;
  const due = new Map();
  const timers = {
    set(fn, ms) {
      const id = nextId++;
      due.set(id, { at: clock + ms, fn });
      return id;
    },
    clear(id) {
      due.delete(id);
    },
  };
  const answers = [];
  const saver = makeSaver({
    dirty: () => page.text !== page.saved,
    plan: () => (page.text === page.saved ? null : { body: page.text }),
    send(plan, keyFor) {
      const key = keyFor(JSON.stringify(plan));
      page.sent.push({ body: plan.body, key });
      return new Promise((resolve, reject) => answers.push({ resolve, reject, plan }));
    },
    saved(reply, plan) {
      page.saved = plan.body;
    },
    failed(kind) {
      page.failures.push(kind);
      return kind === 'titleTaken' && page.again;
    },
    changed: (s) => page.states.push(s),
    timers,
  });
  const settle = () => new Promise((r) => setImmediate(r));
  const run = {
    type(text) {
      page.text += text;
      saver.edited();
    },
    // Lets time pass, firing every timer that falls due.
    async wait(ms) {
      const end = clock + ms;
      for (;;) {
        const next = [...due.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!next) break;
        clock = next[1].at;
        due.delete(next[0]);
        next[1].fn();
        await settle();
      }
      clock = end;
    },
    async answer(kind) {
      const a = answers.shift();
      assert.ok(a, 'a request is out to answer');
      if (kind === 'ok') a.resolve({ body: a.plan.body });
      else a.reject(FAIL[kind]());
      await settle();
    },
    save: () => saver.save(),
    saver,
    page,
    pendingTimers: () => [...due.values()].map((t) => t.at - clock).sort((a, b) => a - b),
    out: () => answers.length,
    AUTOSAVE_MS, RETRY_SIGNIN_MS, RETRY_OFFLINE_MS,
  };
  return run;
}

test('the timings are the product\'s', async () => {
  const r = await rig();
  assert.deepEqual([r.AUTOSAVE_MS, r.RETRY_SIGNIN_MS, r.RETRY_OFFLINE_MS], [700, 4000, 5000]);
});

// Each case: steps, then the state, the bodies sent, the failures shown and the timers left.
// Steps: ['type', text], ['wait', ms], ['save'], ['answer', kind], ['resolve'].
const CASES = [
  ['typing resets the pause: nothing is sent before 700 ms of quiet',
    [['type', 'a'], ['wait', 699], ['type', 'b'], ['wait', 699]], 'idle', [], [], [1]],
  ['the pause elapses: one request, then idle once answered',
    [['type', 'ab'], ['wait', 700], ['answer', 'ok']], 'idle', ['ab'], [], []],
  ['a save asked for while one is out waits, then sends everything at once',
    [['type', 'a'], ['save'], ['type', 'b'], ['save'], ['type', 'c'], ['save'], ['answer', 'ok'], ['answer', 'ok']],
    'idle', ['a', 'abc'], [], []],
  ['nothing unsaved: a save sends nothing',
    [['save'], ['wait', 10000]], 'idle', [], [], []],
  ['a conflict blocks: no save and no retry until resolved, then saving goes on',
    [['type', 'a'], ['save'], ['answer', 'conflict'], ['type', 'b'], ['wait', 10000], ['save'], ['resolve'], ['save'], ['answer', 'ok']],
    'idle', ['a', 'ab'], ['conflict'], []],
  ['a conflict with a save queued behind it: the queued save gives way too',
    [['type', 'a'], ['save'], ['type', 'b'], ['save'], ['answer', 'conflict']], 'blocked', ['a'], ['conflict'], []],
  ['signed out: retried every 4 s, then saved',
    [['type', 'a'], ['save'], ['answer', 'e401'], ['wait', 3999]], 'signedOut', ['a'], ['signedOut'], [1]],
  ['signed out, the retry goes out after 4 s and lands',
    [['type', 'a'], ['save'], ['answer', 'e401'], ['wait', 4000], ['answer', 'ok']], 'idle', ['a', 'a'], ['signedOut'], []],
  ['offline: retried after 5 s',
    [['type', 'a'], ['save'], ['answer', 'offline'], ['wait', 4999]], 'retrying', ['a'], ['retry'], [1]],
  ['a failing server (500) is retried like an unreachable one',
    [['type', 'a'], ['save'], ['answer', 'e500'], ['wait', 5000], ['answer', 'ok']], 'idle', ['a', 'a'], ['retry'], []],
  ['a failing server (503) is retried like an unreachable one',
    [['type', 'a'], ['save'], ['answer', 'e503'], ['wait', 5000], ['answer', 'ok']], 'idle', ['a', 'a'], ['retry'], []],
  ['a failing server (507) is retried like an unreachable one',
    [['type', 'a'], ['save'], ['answer', 'e507'], ['wait', 5000], ['answer', 'ok']], 'idle', ['a', 'a'], ['retry'], []],
  ['a save asked for while retrying goes at once and ends the retry timer',
    [['type', 'a'], ['save'], ['answer', 'offline'], ['type', 'b'], ['save'], ['answer', 'ok'], ['wait', 10000]],
    'idle', ['a', 'ab'], ['retry'], []],
  ['a failure with a save queued behind it: the queued save is the retry, at once',
    [['type', 'a'], ['save'], ['type', 'b'], ['save'], ['answer', 'offline'], ['answer', 'ok']],
    'idle', ['a', 'ab'], ['retry'], []],
  ['a refused text (too long) is shown once and not retried',
    [['type', 'a'], ['save'], ['answer', 'tooLong'], ['wait', 20000]], 'idle', ['a'], ['refused'], []],
  ['a refused title whose text is left is saved again at once',
    [['again'], ['type', 'a'], ['save'], ['answer', 'taken']], 'saving', ['a', 'a'], ['titleTaken'], []],
];

test('event sequences lead to the right state, requests and timers', async () => {
  for (const [name, steps, state, sent, failures, timers] of CASES) {
    const r = await rig();
    for (const [what, arg] of steps) {
      if (what === 'type') r.type(arg);
      else if (what === 'wait') await r.wait(arg);
      else if (what === 'save') r.save();
      else if (what === 'answer') await r.answer(arg);
      else if (what === 'resolve') r.saver.resolved();
      else if (what === 'again') r.page.again = true;
    }
    assert.equal(r.saver.state, state, name);
    assert.deepEqual(r.page.sent.map((s) => s.body), sent, name);
    assert.deepEqual(r.page.failures, failures, name);
    assert.deepEqual(r.pendingTimers().map((t) => t > 0), timers.map(() => true), name + ': timers');
  }
});

test('the callers of a queued save are told once it has run, not before', async () => {
  const r = await rig();
  r.type('a');
  const first = r.save();
  r.type('b');
  let done = false;
  const queued = r.save().then(() => { done = true; });
  assert.equal(r.saver.state, 'queued');
  await r.answer('ok');
  assert.equal(done, false, 'the queued save is out now');
  assert.equal(r.saver.state, 'saving');
  await r.answer('ok');
  await queued;
  await first;
  assert.equal(r.page.saved, 'ab');
});

test('request keys: a retry of the same request keeps its key; another request, another key', async () => {
  const r = await rig();
  r.type('a');
  r.save();
  await r.answer('offline');
  await r.wait(5000); // the retry
  await r.answer('e503');
  r.save(); // asked for at once, the same request again
  await r.answer('ok');
  r.type('b');
  r.save();
  await r.answer('tooLong'); // an answer: the key is done with
  r.save();
  await r.answer('offline');
  r.type('c');
  r.save(); // the text changed: another request
  await r.answer('ok');
  const keys = r.page.sent.map((s) => [s.body, s.key]);
  assert.deepEqual(keys.map(([b]) => b), ['a', 'a', 'a', 'ab', 'ab', 'abc']);
  for (const [, k] of keys) assert.match(k, /^[0-9a-f]{32}$/);
  assert.equal(keys[1][1], keys[0][1], 'the timer\'s retry');
  assert.equal(keys[2][1], keys[0][1], 'a retry asked for at once');
  assert.notEqual(keys[3][1], keys[2][1], 'after an answer, a new save');
  assert.notEqual(keys[4][1], keys[3][1], 'a refused request is not retried under its key');
  assert.notEqual(keys[5][1], keys[4][1], 'a changed request');
});

test('disposed: no retry is set, and pending timers are dropped', async () => {
  const r = await rig();
  r.type('a');
  r.save();
  r.type('b');
  r.saver.edited();
  r.saver.dispose();
  assert.deepEqual(r.pendingTimers(), []);
  await r.answer('offline');
  assert.deepEqual(r.pendingTimers(), [], 'no retry after dispose');
  assert.equal(r.saver.state, 'retrying');
});
