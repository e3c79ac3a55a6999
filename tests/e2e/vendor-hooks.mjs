// Module hooks for Node: the browser client imports its vendored libraries by their addresses on
// the server (/vendor/...), which serves them from internal/web/vendor's npm packages; Node reads
// them from there too.
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const PACKAGES = join(here, '..', '..', 'internal', 'web', 'vendor', 'node_modules');
// The client's vendored files by their addresses, as internal/web/CMakeLists.txt builds them in.
const FILES = {
  '/vendor/markdown-it.js': join(PACKAGES, 'markdown-it', 'dist', 'browser', 'markdown-it.esm.min.mjs'),
  '/vendor/markdown-it-footnote.js': join(PACKAGES, 'markdown-it-footnote', 'index.mjs'),
};

// The YAML reader's folder, whose files import each other.
const YAML = '/vendor/yaml/';

export async function resolve(specifier, context, next) {
  const file = specifier.startsWith(YAML)
    ? join(PACKAGES, 'yaml', 'browser', 'dist', specifier.slice(YAML.length))
    : FILES[specifier];
  if (file) return { url: pathToFileURL(file).href, format: 'module', shortCircuit: true };
  return next(specifier, context);
}
