// Module hooks for Node: the browser client imports its vendored libraries from /vendor/, which
// the server serves from internal/web/vendor's npm packages; Node reads them from there too.
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const STATIC_VENDOR = pathToFileURL(join(here, '..', '..', 'internal', 'web', 'static', 'vendor')).href + '/';
const PACKAGES = join(here, '..', '..', 'internal', 'web', 'vendor', 'node_modules');
// The client's vendored files, as internal/web/CMakeLists.txt builds them in.
const FILES = {
  'markdown-it.js': join(PACKAGES, 'markdown-it', 'dist', 'browser', 'markdown-it.esm.min.mjs'),
  'markdown-it-footnote.js': join(PACKAGES, 'markdown-it-footnote', 'index.mjs'),
};

export async function resolve(specifier, context, next) {
  const got = await next(specifier, context).catch((e) => {
    const url = new URL(specifier, context.parentURL).href;
    if (!url.startsWith(STATIC_VENDOR)) throw e;
    return { url };
  });
  if (got.url.startsWith(STATIC_VENDOR)) {
    const file = FILES[got.url.slice(STATIC_VENDOR.length)];
    if (file) return { url: pathToFileURL(file).href, format: 'module', shortCircuit: true };
  }
  return got;
}
