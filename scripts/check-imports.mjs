#!/usr/bin/env node
// Checks the browser client's imports against its layers: every import points down a layer
// (core, then state, then nav and text side by side, then views, then the entries: main.js, and
// share.js for a shared link's visitor), a view reaches another view only through import(),
// nothing imports an entry, and no chain of
// imports, static or dynamic, comes back to where it started. Prints each fault and exits 1 on
// any. `node scripts/check-imports.mjs [folder]`, the client's folder by default.
import { readdirSync, readFileSync, realpathSync } from 'node:fs';
import { dirname, join, posix, relative, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The layers by folder, lowest first; folders of the same rank may not import each other.
const RANK = { core: 0, state: 1, nav: 2, text: 2, views: 3 };
const ENTRIES = new Set(['main.js', 'share.js']);

// Gives the imports of a module's source: { spec, dynamic } for each, comments left out. A
// dynamic import of anything but a plain string is given with spec null.
export function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"\\])\/\/[^\n]*/g, '$1');
  const out = [];
  const fixed = /(?:^|[;\n}])\s*(?:import|export)\s*(?:[\w*{}\s,$]*?\s*from\s*)?(['"])([^'"\n]+)\1/g;
  for (const m of code.matchAll(fixed)) out.push({ spec: m[2], dynamic: false });
  for (const m of code.matchAll(/\bimport\s*\(\s*([^)]*)\)/g)) {
    const lit = /^(['"])([^'"\n]+)\1$/.exec(m[1].trim());
    out.push({ spec: lit ? lit[2] : null, dynamic: true });
  }
  return out;
}

// Gives a module's layer from its path (folders separated by /): its first folder, 'entry' for
// an entry, or null for a file outside the layers.
function layerOf(path) {
  if (ENTRIES.has(path)) return 'entry';
  const top = path.split('/')[0];
  return path.includes('/') && top in RANK ? top : null;
}

// Gives the unit a view belongs to: its sub-folder of views/ (a view made of several modules,
// which import each other), else the file itself.
function viewUnit(path) {
  const parts = path.split('/');
  return parts.length > 2 ? parts.slice(0, 2).join('/') : path;
}

// Tells why an import from a module to another breaks the layers, or gives ''.
function layerFault(from, to, dynamic) {
  const a = layerOf(from);
  const b = layerOf(to);
  if (ENTRIES.has(to)) return 'imports the entry, which nothing may import';
  if (a === null || b === null) return (a === null ? from : to) + ' is outside the layers';
  if (a === 'entry') return '';
  if (a === b) {
    if (a !== 'views' || dynamic || viewUnit(from) === viewUnit(to)) return '';
    return 'reaches another view by a static import; a view loads a view only through import()';
  }
  if (RANK[b] < RANK[a]) return '';
  return RANK[b] === RANK[a] ? 'imports ' + b + '/, a layer beside its own' : 'imports ' + b + '/, a layer above its own';
}

// Gives the faults of a set of modules (a map from path, folders separated by /, to source).
export function checkImports(modules) {
  const faults = [];
  const edges = new Map();
  for (const [from, source] of modules) {
    const to = new Set();
    for (const { spec, dynamic } of importsOf(source)) {
      if (spec === null) {
        faults.push(from + ': an import() of a computed name, which cannot be checked');
        continue;
      }
      if (!spec.startsWith('.')) continue; // an address of the server, not a module of the client
      const target = posix.normalize(posix.join(posix.dirname(from), spec));
      // A library the build puts beside the client (markdown-it, KaTeX), not one of its modules.
      if (target.startsWith('vendor/')) continue;
      if (!modules.has(target)) {
        faults.push(from + ': imports ' + spec + ', which is not a module of the client');
        continue;
      }
      const why = layerFault(from, target, dynamic);
      if (why) faults.push(from + ' -> ' + target + ': ' + why);
      to.add(target);
    }
    edges.set(from, [...to].sort());
  }
  faults.push(...cycles(edges).map((c) => 'import cycle: ' + c.join(' -> ')));
  return faults;
}

// Gives one cycle through each group of modules that import each other round (depth first, in
// path order, so that the report is the same at every run).
function cycles(edges) {
  const state = new Map(); // path -> 'open' while on the walk's path, 'done' after
  const stack = [];
  const found = [];
  const walk = (p) => {
    state.set(p, 'open');
    stack.push(p);
    for (const q of edges.get(p) || []) {
      if (state.get(q) === 'open') found.push([...stack.slice(stack.indexOf(q)), q]);
      else if (!state.has(q)) walk(q);
    }
    stack.pop();
    state.set(p, 'done');
  };
  for (const p of [...edges.keys()].sort()) if (!state.has(p)) walk(p);
  return found;
}

// Reads every module under a folder: a map from its path there (with /) to its source. The
// service worker and the theme's first-paint script are classic scripts, not modules.
export function readModules(root) {
  const out = new Map();
  const visit = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) visit(p);
      else if (e.name.endsWith('.js')) out.set(relative(root, p).split(sep).join('/'), readFileSync(p, 'utf8'));
    }
  };
  visit(root);
  out.delete('sw.js');
  out.delete('core/theme.js');
  return out;
}

if (process.argv[1] && import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href) {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = process.argv[2] || join(here, '..', 'internal', 'web', 'static');
  const faults = checkImports(readModules(root));
  for (const f of faults) console.error('check-imports: ' + f);
  if (faults.length) process.exit(1);
}
