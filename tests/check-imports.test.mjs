// The check of the browser client's layers (scripts/check-imports.mjs): the client as it is
// passes, and each kind of fault planted in it, or in a few modules of its own, is reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { checkImports, readModules } from '../scripts/check-imports.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = join(here, '..', 'scripts', 'check-imports.mjs');
const CLIENT = join(here, '..', 'internal', 'web', 'static');

test('the client as it is keeps its layers', () => {
  assert.deepEqual(checkImports(readModules(CLIENT)), []);
});

test('a fault planted in the client is reported', () => {
  const cases = [
    ['a cycle', 'core/toolkit.js', "import { api } from './api.js';\n",
      'import cycle: core/api.js -> core/toolkit.js -> core/api.js'],
    ['an import from a layer above', 'core/toolkit.js', "import { S } from '../state/state.js';\n",
      'core/toolkit.js -> state/state.js: imports state/, a layer above its own'],
    ['a dynamic import from a layer above', 'text/files.js', "const v = () => import('../views/uploads.js');\n",
      'text/files.js -> views/uploads.js: imports views/, a layer above its own'],
    ['an import from the layer beside', 'text/markdown.js', "import { route } from '../nav/router.js';\n",
      'text/markdown.js -> nav/router.js: imports nav/, a layer beside its own'],
    ['a view importing a view', 'views/shell.js', "import { quickFind } from './find.js';\n",
      'views/shell.js -> views/find.js: reaches another view by a static import; a view loads a view only through import()'],
    ['an import of the entry', 'views/page.js', "import '../main.js';\n",
      'views/page.js -> main.js: imports the entry, which nothing may import',
      'import cycle: main.js -> views/page.js -> main.js'],
  ];
  for (const [what, file, line, ...faults] of cases) {
    const modules = readModules(CLIENT);
    assert.ok(modules.has(file), file);
    modules.set(file, line + modules.get(file));
    assert.deepEqual(checkImports(modules), faults, what);
  }
});

test('the kinds of import are all read, and names that cannot be checked are refused', () => {
  const cases = [
    ['static imports, named and bare, and a re-export, round a cycle', {
      'state/a.js': "import {\n  x,\n  y as z,\n} from './b.js';\nexport const a = 1;",
      'state/b.js': "import './c.js';\nexport const x = 1, y = 2;",
      'state/c.js': "export { a } from './a.js';",
    }, ['import cycle: state/a.js -> state/b.js -> state/c.js -> state/a.js']],
    ['dynamic imports round a cycle of views', {
      'views/one.js': "export const go = () => import('./two.js');",
      'views/two.js': "export const back = () => import(\n  './one.js'\n);",
    }, ['import cycle: views/one.js -> views/two.js -> views/one.js']],
    ['imports named in comments, addresses of the server and the built-in libraries are not modules', {
      'core/a.js': "// import { x } from './gone.js';\n/* import('./gone.js') */\nconst src = '/vendor/x.js';",
      'text/b.js': "import MarkdownIt from '../vendor/markdown-it.js';\nimport { a } from '../core/a.js';",
      'views/a.js': "import { a } from '../core/a.js';\nconst s = h('script', { src: '/vendor/highlight.min.js' });",
    }, []],
    ['the modules of one view import each other', {
      'views/editor/editor.js': "import { drafts } from './drafts.js';",
      'views/editor/drafts.js': "export const drafts = 1;",
      'views/page.js': "const e = () => import('./editor/editor.js');",
      'views/feeds.js': "import { drafts } from './editor/drafts.js';",
    }, ['views/feeds.js -> views/editor/drafts.js: reaches another view by a static import; a view loads a view only through import()']],
    ['a computed name, a missing module and a file outside the layers', {
      'views/a.js': "const m = (n) => import('./' + n);\nimport { b } from './b.js';",
      'lib/c.js': "export const c = 1;",
      'core/d.js': "import { c } from '../lib/c.js';",
    }, [
      'views/a.js: an import() of a computed name, which cannot be checked',
      'views/a.js: imports ./b.js, which is not a module of the client',
      'core/d.js -> lib/c.js: lib/c.js is outside the layers',
    ]],
  ];
  for (const [what, files, faults] of cases) {
    assert.deepEqual(checkImports(new Map(Object.entries(files))).sort(), [...faults].sort(), what);
  }
});

test('the script fails on a folder with a fault and passes on one without', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarn-imports-'));
  try {
    mkdirSync(join(dir, 'core'));
    mkdirSync(join(dir, 'state'));
    writeFileSync(join(dir, 'main.js'), "import { S } from './state/s.js';\n");
    writeFileSync(join(dir, 'state', 's.js'), "import { h } from '../core/h.js';\nexport const S = {};\n");
    writeFileSync(join(dir, 'core', 'h.js'), 'export const h = 1;\n');
    const clean = spawnSync(process.execPath, [SCRIPT, dir], { encoding: 'utf8' });
    assert.equal(clean.status, 0, clean.stderr);
    writeFileSync(join(dir, 'core', 'h.js'), "import { S } from '../state/s.js';\nexport const h = 1;\n");
    const bad = spawnSync(process.execPath, [SCRIPT, dir], { encoding: 'utf8' });
    assert.equal(bad.status, 1);
    assert.match(bad.stderr, /core\/h\.js -> state\/s\.js: imports state\/, a layer above its own/);
    assert.match(bad.stderr, /import cycle: core\/h\.js -> state\/s\.js -> core\/h\.js/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
