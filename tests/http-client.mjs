// A small HTTP client for Node tests that acts as a browser does in the sign-in flow: it keeps
// cookies per origin and path, follows redirects by hand, and signs in through the login form
// of tools/devprovider.

import { createServer } from 'node:net';

// A port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A browser's share of cookie handling: per host and port, by path, removals by Max-Age=0.
export class Jar {
  constructor() {
    this.cookies = new Map(); // origin -> Map(name|path -> {name, value, path})
  }
  store(url, res) {
    const origin = new URL(url).origin;
    const list = this.cookies.get(origin) ?? new Map();
    this.cookies.set(origin, list);
    // getSetCookie is missing from older Node 18 releases; there the joined header is split at
    // the commas that start a new cookie (never at those inside an Expires date).
    const lines = res.headers.getSetCookie?.() ??
      (res.headers.get('set-cookie') ?? '').split(/,\s*(?=[^;=\s]+=)/).filter(Boolean);
    for (const line of lines) {
      const [pair, ...attrs] = line.split(';').map((s) => s.trim());
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      let path = '/';
      let remove = value === '';
      for (const a of attrs) {
        const [k, v] = a.split('=');
        if (k.toLowerCase() === 'path') path = v;
        if (k.toLowerCase() === 'max-age' && Number(v) <= 0) remove = true;
        if (k.toLowerCase() === 'expires' && new Date(v) < new Date()) remove = true;
      }
      if (remove) list.delete(`${name}|${path}`);
      else list.set(`${name}|${path}`, { name, value, path });
    }
  }
  header(url) {
    const u = new URL(url);
    const list = this.cookies.get(u.origin) ?? new Map();
    return [...list.values()]
      .filter((c) => u.pathname.startsWith(c.path))
      .map((c) => `${c.name}=${c.value}`)
      .join('; ');
  }
  get(origin, name) {
    for (const c of (this.cookies.get(origin) ?? new Map()).values()) if (c.name === name) return c.value;
    return undefined;
  }
}

// Sends one request with the jar's cookies and without following redirects.
export async function send(jar, url, init = {}) {
  const headers = { ...(init.headers ?? {}) };
  const cookie = jar.header(url);
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(url, { ...init, headers, redirect: 'manual' });
  jar.store(url, res);
  return res;
}

// Follows redirects (at most 10) from url; returns the last response and its address.
export async function follow(jar, url, init = {}) {
  let res = await send(jar, url, init);
  for (let hops = 0; hops < 10 && res.status >= 300 && res.status < 400; hops++) {
    url = new URL(res.headers.get('location'), url).href;
    res = await send(jar, url);
  }
  return { res, url };
}

// Signs in as user at the Tarn server at base through the provider's login form; returns the
// jar holding the session cookie, or throws with what went wrong.
export async function signIn(base, user) {
  const jar = new Jar();
  let { res, url } = await follow(jar, `${base}/auth/login`);
  const page = await res.text();
  const action = /<form id="login" method="post" action="([^"]+)"/.exec(page);
  if (!action) throw new Error(`no login form at ${url} (${res.status}): ${page.slice(0, 200)}`);
  ({ res, url } = await follow(jar, new URL(action[1], url).href, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ login: user }).toString(),
  }));
  await res.arrayBuffer();
  if (!jar.get(base, 'tarn_session')) throw new Error(`no session after signing in, ended at ${url} (${res.status})`);
  return jar;
}
