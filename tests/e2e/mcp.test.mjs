// An assistant connected through the Model Context Protocol's official client (the SDK's
// streamable HTTP transport) with an access token: it starts, lists the tools, calls each,
// reads a page as a resource; a read token is kept from the changing tools, and a revoked
// token from everything.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { useStack, apiFrom, makePage } from './harness.mjs';

const { stack, fresh } = useStack({ user: 'assistant' });

async function connect(token) {
  const client = new Client({ name: 'tarn-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(stack.base + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + token } },
  });
  await client.connect(transport);
  return client;
}

async function makeToken(page, scope) {
  const r = await apiFrom(page, 'POST', '/api/tokens', { name: 'assistant ' + scope, scope, expires_days: 1 });
  assert.equal(r.status, 201, JSON.stringify(r));
  return r.data;
}

// A tool's structured answer, failing the test when the tool said it could not.
async function call(client, name, args = {}) {
  const res = await client.callTool({ name, arguments: args });
  assert.equal(res.isError, false, name + ': ' + JSON.stringify(res.content));
  assert.deepEqual(JSON.parse(res.content[0].text), res.structuredContent);
  return res.structuredContent;
}

test('an assistant with a read-write token uses every tool and reads pages as resources', async () => {
  const t = await fresh();
  try {
    const garden = await makePage(t.page, 'Garden', 'Sow #herbs near [[Shed]]');
    const shed = await makePage(t.page, 'Shed', 'the tools', garden.id);
    const { token } = await makeToken(t.page, 'read-write');
    const client = await connect(token);
    try {
      assert.equal(client.getServerVersion().name, 'tarn');
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((x) => x.name),
        ['search', 'read_page', 'list_pages', 'list_tags', 'read_day', 'create_page', 'append', 'rename_page']);

      const hits = await call(client, 'search', { query: 'sow' });
      assert.deepEqual(hits.hits.map((h) => h.id), [garden.id]);
      const page = await call(client, 'read_page', { title: 'Garden' });
      assert.equal(page.body, 'Sow #herbs near [[Shed]]');
      assert.deepEqual(page.links, [{ target: 'shed', id: shed.id, title: 'Shed' }]);
      assert.deepEqual((await call(client, 'list_pages', { parent: garden.id })).pages.map((p) => p.title), ['Shed']);
      assert.deepEqual((await call(client, 'list_tags')).tags.map((x) => x.tag), ['herbs']);

      const made = await call(client, 'create_page', { title: 'Ideas', body: 'one' });
      assert.equal(made.done, 'made the page "Ideas"');
      await call(client, 'append', { id: made.id, text: 'two' });
      await call(client, 'append', { date: '2026-07-01', text: 'Watered' });
      assert.equal((await call(client, 'read_day', { date: '2026-07-01' })).body, 'Watered');
      const renamed = await call(client, 'rename_page', { id: shed.id, new_title: 'Barn' });
      assert.equal(renamed.done, 'renamed "Shed" to "Barn"');
      assert.equal((await call(client, 'read_page', { id: garden.id })).body, 'Sow #herbs near [[Barn]]');

      const got = await client.readResource({ uri: 'tarn://page/' + made.id });
      assert.equal(got.contents[0].text, 'one\n\ntwo');
      const { resources } = await client.listResources();
      assert.ok(resources.some((r) => r.uri === 'tarn://page/' + made.id && r.name === 'Ideas'));
      // What the assistant did is the notebook's, as the browser sees it.
      const seen = await apiFrom(t.page, 'GET', '/api/notes/' + made.id);
      assert.equal(seen.data.body, 'one\n\ntwo');
    } finally {
      await client.close();
    }
  } finally {
    await t.close();
  }
});

test('a read token gets the reading tools alone, and a revoked token nothing', async () => {
  const t = await fresh();
  try {
    const page = await makePage(t.page, 'Private', 'text');
    const made = await makeToken(t.page, 'read');
    const client = await connect(made.token);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((x) => x.name), ['search', 'read_page', 'list_pages', 'list_tags', 'read_day']);
      const refused = await client.callTool({ name: 'append', arguments: { id: page.id, text: 'x' } });
      assert.equal(refused.isError, true);
      assert.match(refused.content[0].text, /may only read/);
      assert.equal((await apiFrom(t.page, 'GET', '/api/notes/' + page.id)).data.body, 'text');

      assert.equal((await apiFrom(t.page, 'DELETE', '/api/tokens/' + made.id)).status, 200);
      await assert.rejects(client.callTool({ name: 'search', arguments: { query: 'text' } }), (e) => e.code === 401 && /revoked/.test(e.message));
    } finally {
      await client.close();
    }
    await assert.rejects(connect(made.token), (e) => e.code === 401);
  } finally {
    await t.close();
  }
});
