// Tarn's calls to its server: the JSON API, uploads of raw files, and what a 401 sets off.

import { cap } from './toolkit.js';

const KEEPALIVE_BYTES = 65536; // the browser refuses keep-alive bodies beyond this
export const MSG_OFFLINE = 'Could not reach Tarn. Check your connection.';
const MSG_SIGNED_OUT = 'Your session ended. Sign in again to continue.';

// Runs on every 401 reply before the call fails; the shell puts its own in place.
let onSignedOut = () => {};

// Puts a new signed-out hook in place and gives the one it replaces.
export function setOnSignedOut(fn) {
  const was = onSignedOut;
  onSignedOut = fn;
  return was;
}

// Answers a call from this device's copy of the notebook while the server cannot be reached (a
// read from the copy, a change kept to be sent later; undefined: the copy cannot answer it),
// and hears that the server answered again.
let copyReader = null;
let copyReached = () => {};

// Puts the copy's reader in place (the copy's own module does, when it loads).
export function setCopyReader(read, reached) {
  copyReader = read;
  copyReached = reached;
}

// API calls under way, so that a test can wait for every reply to have been handled.
let apiCalls = 0;

// Gives how many API calls are waiting for their reply.
export function callsInFlight() {
  return apiCalls;
}

// Makes an error value with the marks status, data and offline.
export function apiError(message, marks) {
  return Object.assign(new Error(message), marks);
}

// Calls the JSON API and gives the parsed reply, or fails with a message for the person.
// options: keepalive (the request may outlive the tab), headers (more request headers),
// network (a call the copy on this device must not answer).
export async function api(method, url, body, options) {
  apiCalls++;
  try {
    return await call(method, url, body, options || {});
  } finally {
    apiCalls--;
  }
}

export async function call(method, url, body, opts) {
  const init = { method, headers: Object.assign({}, opts.headers, { 'X-Tarn': '1' }), credentials: 'same-origin' };
  if (body !== undefined && body !== null) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  // The browser refuses a keep-alive request whose body is past its limit, so such a request
  // (escaped control characters grow sixfold in JSON) would only ever fail as unreachable.
  if (opts.keepalive && new TextEncoder().encode(init.body || '').length <= KEEPALIVE_BYTES) {
    init.keepalive = true;
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    const kept = !opts.network && copyReader ? await copyReader(method, url, body, opts.headers || {})
      .catch(() => undefined) : undefined;
    if (kept !== undefined) return kept;
    throw apiError(MSG_OFFLINE, { offline: true });
  }
  copyReached();
  let text = '';
  try {
    text = await res.text();
  } catch (e) {
    text = '';
  }
  return reply(res.status, res.statusText, text);
}

// Gives the parsed JSON object of a reply's text, or an empty object.
function parseReply(text) {
  try {
    const parsed = text ? JSON.parse(text) : {};
    if (parsed !== null && typeof parsed === 'object') return parsed;
  } catch (e) {
    // not JSON: no fields
  }
  return {};
}

// Gives a reply's data, or throws its error for the person: on 401 after running the
// signed-out hook, otherwise with the server's message.
function reply(status, statusText, text) {
  const data = parseReply(text);
  if (status === 401) {
    try {
      onSignedOut();
    } catch (e) {
      // The hook's own trouble must not hide the 401 from the caller.
    }
    throw apiError(MSG_SIGNED_OUT, { status: 401, data });
  }
  if (status < 200 || status > 299) {
    const msg = typeof data.error === 'string' && data.error ? data.error
      : statusText || 'Request failed with status ' + status;
    throw apiError(cap(msg), { status, data });
  }
  return data;
}

// Sends a file (a Blob) as the raw body of a POST, under the same header and session rules as
// api. opts: headers (more request headers), progress(sent, total) as it goes. Gives { done, abort }:
// done settles like api's promise (a stopped upload fails with the mark aborted).
export function upload(url, file, opts) {
  const o = opts || {};
  const xhr = new XMLHttpRequest();
  apiCalls++;
  const done = new Promise((resolve, reject) => {
    xhr.open('POST', url);
    for (const [k, v] of Object.entries(o.headers || {})) xhr.setRequestHeader(k, v);
    xhr.setRequestHeader('X-Tarn', '1');
    xhr.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
    xhr.upload.addEventListener('progress', (e) => {
      if (o.progress) o.progress(e.loaded, e.lengthComputable ? e.total : file.size);
    });
    xhr.addEventListener('load', () => {
      try {
        resolve(reply(xhr.status, xhr.statusText, xhr.responseText));
      } catch (err) {
        reject(err);
      }
    });
    xhr.addEventListener('error', () => reject(apiError(MSG_OFFLINE, { offline: true })));
    xhr.addEventListener('timeout', () => reject(apiError(MSG_OFFLINE, { offline: true })));
    xhr.addEventListener('abort', () => reject(apiError('The upload was stopped.', { aborted: true })));
    xhr.send(file);
  }).finally(() => {
    apiCalls--;
  });
  return { done, abort: () => xhr.abort() };
}

