// Runs inside the package test's container, with the service on 127.0.0.1:8490 and the
// provider of tools/devprovider on 127.0.0.1:8491: signs in as alice, makes a page when asked
// ("write"), lists the pages and exports the notebook, and prints what it saw as one JSON line.
import { send, signIn } from '../tests/http-client.mjs';

const base = 'http://127.0.0.1:8490';
const seen = {};
const jar = await signIn(base, 'alice');
if (process.argv[2] === 'write') {
  const res = await send(jar, `${base}/api/notes`, {
    method: 'POST',
    headers: { 'X-Tarn': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'Kept by the service', body: 'Written under the unit #safe' }),
  });
  seen.created = res.status;
  seen.id = (await res.json()).id;
}
let res = await send(jar, `${base}/api/notes`);
const list = await res.json();
seen.titles = list.notes.map((n) => n.title);
res = await send(jar, `${base}/api/export`);
seen.export = `${res.status} ${res.headers.get('content-type')} ${(await res.arrayBuffer()).byteLength > 0}`;
console.log(JSON.stringify(seen));
