#!/usr/bin/env python3
"""Writes the manual page tarn(1) from the text of `tarn help` and the settings table of the
README, so that the page says what the binary and the README say and cannot drift from them.

usage: manpage.py <tarn binary> <README.md> <version> <output>
"""
import re
import subprocess
import sys


def roff(text):
    """Text as roff prints it: backslashes and hyphens escaped, `code` in bold."""
    text = text.replace('\\', '\\e').replace('-', '\\-')
    text = re.sub(r'`([^`]*)`', r'\\fB\1\\fR', text)
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text)  # a link shows its text
    return text


def line(text):
    """One line of text, kept from being read as a request."""
    text = roff(text)
    return '\\&' + text if text.startswith(('.', "'")) else text


def settings_table(readme):
    rows, inside = [], False
    for raw in readme.splitlines():
        if raw.startswith('## '):
            inside = raw == '## Settings'
        elif inside and raw.startswith('| `'):
            cells = [c.strip() for c in raw.strip().strip('|').split('|')]
            rows.append(cells)
    if not rows:
        sys.exit('manpage.py: the README has no settings table under "## Settings"')
    return rows


def main():
    tarn, readme_path, version, out = sys.argv[1:5]
    help_text = subprocess.run([tarn, 'help'], check=True, capture_output=True, text=True).stdout
    with open(readme_path, encoding='utf-8') as f:
        rows = settings_table(f.read())
    first, _, rest = help_text.partition('\n')
    commands, _, variables = rest.partition('\nSettings come from')
    page = [
        f'.TH TARN 1 "" "tarn {version}" "User Commands"',
        '.SH NAME',
        'tarn \\- ' + roff(first.removeprefix('tarn is ').rstrip('.')),
        '.SH SYNOPSIS',
        '.nf',
    ]
    page += [line(l) for l in commands.strip('\n').splitlines()]
    page += ['.fi', '.SH DESCRIPTION', line(first), '.SH ENVIRONMENT', '.nf']
    page += [line(l) for l in ('Settings come from' + variables).rstrip('\n').splitlines()]
    page += ['.fi', '.SH SETTINGS']
    for setting, variable, meaning in rows:
        page += ['.TP', roff(setting) + ('' if variable == '(none)' else ' (' + roff(variable) + ')'), line(meaning)]
    page += [
        '.SH FILES',
        '.TP',
        '/etc/tarn/tarn.json',
        'the settings file of the service',
        '.TP',
        '/etc/tarn/key',
        'the encryption key of the service, passed to it as a systemd credential',
        '.TP',
        '/var/lib/tarn',
        'the notebooks of the service',
        '.SH SEE ALSO',
        '/usr/share/doc/tarn/README.md',
    ]
    with open(out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(page) + '\n')


main()
