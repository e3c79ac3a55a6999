#!/usr/bin/env python3
"""Writes the package's copyright file (the machine-readable format of Debian): the project's
licence, then each library of internal/web/vendor/node_modules with its own licence text, so that
a library added there is named in the package without anyone remembering to.

usage: copyright.py <LICENSE> <node_modules folder> <output>
"""
import json
import os
import sys

LICENCE_FILES = ('LICENSE', 'LICENSE.txt', 'LICENSE.md', 'LICENSE-MIT.txt', 'LICENCE')


def body(text):
    """A licence text as a continuation of a field: indented, blank lines as " ."."""
    return '\n'.join(' ' + l.rstrip() if l.strip() else ' .' for l in text.strip('\n').splitlines())


def packages(root):
    for name in sorted(os.listdir(root)):
        if name.startswith('.'):
            continue
        path = os.path.join(root, name)
        if name.startswith('@'):
            for sub in sorted(os.listdir(path)):
                yield f'{name}/{sub}', os.path.join(path, sub)
        else:
            yield name, path


def main():
    licence_path, modules, out = sys.argv[1:4]
    with open(licence_path, encoding='utf-8') as f:
        own = f.read()
    holder = next(l for l in own.splitlines() if l.startswith('Copyright'))
    parts = [
        'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
        'Upstream-Name: tarn\n'
        'Comment: The browser client has the libraries below built in (from npm, as\n'
        ' internal/web/vendor/package-lock.json pins them), each under its own licence.',
        f'Files: *\nCopyright: {holder.removeprefix("Copyright").strip()}\nLicense: MIT\n{body(own)}',
    ]
    for name, path in packages(modules):
        with open(os.path.join(path, 'package.json'), encoding='utf-8') as f:
            meta = json.load(f)
        text = next((open(os.path.join(path, n), encoding='utf-8').read() for n in LICENCE_FILES
                     if os.path.exists(os.path.join(path, n))), None)
        if text is None:
            sys.exit(f'copyright.py: {name} has no licence file')
        held = [l.strip() for l in text.splitlines() if l.strip().lower().startswith('copyright')
                and any(c.isdigit() for c in l)]
        holders = '\n '.join(h.removeprefix('Copyright').removeprefix('copyright').strip() for h in held) \
            or f'the authors of {name}'
        parts.append(f'Files: internal/web/vendor/node_modules/{name}/*\n'
                     f'Copyright: {holders}\n'
                     f'Comment: {name} {meta["version"]}\n'
                     f'License: {meta["license"]}\n{body(text)}')
    with open(out, 'w', encoding='utf-8') as f:
        f.write('\n\n'.join(parts) + '\n')


main()
