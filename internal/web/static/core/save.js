// Tarn's saver: when one page's changes go to the server, one request at a time, and what
// happens after each answer. It is the part of the editor that keeps people's text, so it is a
// state machine with named states, and it knows nothing of the page on screen: the editor
// tells it what is unsaved and shows what it reports.
//
//   idle        nothing in flight; an autosave may be waiting for the typing to pause
//   saving      one request is out
//   queued      one request is out and another save was asked for meanwhile; it runs after
//   blocked     the page changed elsewhere; nothing is sent until the person chooses a version
//   signedOut   the session ended; the save is tried again every 4 s
//   retrying    the server was unreachable or failing; the save is tried again every 5 s
//
// A save that failed without an answer may have been applied all the same, so the retry of
// that same request carries the same request key, and a server that applied it answers as
// before instead of making the page twice or reporting a conflict with itself.

export const AUTOSAVE_MS = 700; // quiet time before a save
export const RETRY_SIGNIN_MS = 4000; // retry while the session has ended
export const RETRY_OFFLINE_MS = 5000; // retry while the server is unreachable or failing

// What a person is told when the page changed elsewhere since this device last had it.
export const MSG_CONFLICT = 'This page changed somewhere else, probably on another device.';

// Gives a random request key of 32 hexadecimal digits (crypto.randomUUID is missing on plain
// http, getRandomValues is not).
function randomKey() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Tells how a failed save is handled: 'conflict', 'signedOut', 'retry' (no answer, or the
// server failing), 'titleTaken' or 'refused'.
export function failureKind(err) {
  const st = err && err.status;
  if (st === 409 && err.data && err.data.note) return 'conflict';
  if (st === 422 && err.data && err.data.code === 'title_taken') return 'titleTaken';
  if (st === 401) return 'signedOut';
  if ((err && err.offline) || st >= 500) return 'retry';
  return 'refused';
}

// Makes the saver of one page. io:
//   dirty()              whether something is unsaved that may be sent
//   plan()               what to send now, or null when nothing is (the editor may decide here
//                        that a new page with nothing in it is not made)
//   send(plan, keyFor)   sends it; keyFor(request text) gives the request key for one exact
//                        request; gives the server's reply
//   saved(reply, plan)   after a reply
//   failed(kind, err, plan)  after a failure of that kind; gives true when what is left should
//                        be saved again at once (the text of a page whose title was refused)
//   changed(state)       optional: after every change of state
//   timers               { set(fn, ms), clear(id) }, the window's timers unless given
export function makeSaver(io) {
  const timers = io.timers || { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };
  let state = 'idle';
  let autosave = 0;
  let retry = 0;
  let disposed = false;
  let pending = null; // { request, key } of the last request that got no answer
  let waiters = []; // callers of a queued save, told once it has run

  const set = (next) => {
    if (state === next) return;
    state = next;
    if (io.changed) io.changed(next);
  };

  const stopTimers = () => {
    timers.clear(autosave);
    timers.clear(retry);
    autosave = 0;
    retry = 0;
  };

  const retryIn = (ms) => {
    if (!disposed) retry = timers.set(() => save(), ms);
  };

  const keyFor = (request) => {
    if (!pending || pending.request !== request) pending = { request, key: randomKey() };
    return pending.key;
  };

  // Saves what is unsaved now. Gives a promise that settles when this save (or, when one is
  // already out, the one queued behind it) has ended.
  function save() {
    stopTimers();
    if (state === 'blocked' || !io.dirty()) return Promise.resolve();
    if (state === 'saving' || state === 'queued') {
      set('queued');
      return new Promise((resolve) => waiters.push(resolve));
    }
    const plan = io.plan();
    if (!plan) return Promise.resolve();
    return run(plan);
  }

  async function run(plan) {
    set('saving');
    let after = 'idle';
    let again = false;
    try {
      const reply = await io.send(plan, keyFor);
      pending = null;
      io.saved(reply, plan);
    } catch (err) {
      const kind = failureKind(err);
      if (kind !== 'retry') pending = null;
      after = { conflict: 'blocked', signedOut: 'signedOut', retry: 'retrying' }[kind] || 'idle';
      again = io.failed(kind, err, plan) === true;
      if (kind === 'signedOut') retryIn(RETRY_SIGNIN_MS);
      else if (kind === 'retry') retryIn(RETRY_OFFLINE_MS);
    }
    // A save asked for while this one was out runs now: after a conflict it has nothing to do,
    // after a failure it is the retry, sooner than the timer's.
    const queued = state === 'queued' || again;
    set(after);
    if (!queued) return;
    const list = waiters;
    waiters = [];
    const next = save();
    if (list.length) {
      const done = () => { for (const w of list) w(); };
      next.then(done, done);
    }
  }

  return {
    save,
    // Saves once the typing has paused.
    edited() {
      timers.clear(autosave);
      autosave = timers.set(() => save(), AUTOSAVE_MS);
    },
    // Ends a conflict: the person chose a version; saving goes on from here.
    resolved() {
      if (state === 'blocked') set('idle');
    },
    dispose() {
      disposed = true;
      stopTimers();
    },
    get state() {
      return state;
    },
  };
}
