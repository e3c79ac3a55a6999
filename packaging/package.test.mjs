// The Debian package, end to end: builds it with cpack from the build folder, checks its
// metadata and contents with dpkg-deb, installs it with dpkg into a temporary root (the
// maintainer scripts run there without a chroot, as dpkg does with DPKG_ROOT), verifies the
// installed unit with systemd-analyze, runs the installed tarn the way the unit does, upgrades
// and removes it.
//
// What it does to the machine: everything it writes is inside one temporary folder, removed at
// the end; the machine's own dpkg database, users and /etc are not touched. The installed tarn
// runs as the package's tarn user (its number from the temporary root's /etc/passwd) in a
// private mount namespace where the temporary root is read-only except /etc/tarn and
// /var/lib/tarn, as ProtectSystem=strict leaves it, listening on 127.0.0.1 only; the test stops
// it by its process id. Then a container (systemd-nspawn, its own network namespace with only a
// loopback) boots systemd, installs the package with dpkg and runs tarn.service; it powers
// itself off, and the test removes the cgroups and the empty nspawn folder made for it. The
// host's /usr is the container's lower layer, read-only.
//
// Run by CTest (TARN_BUILD is the build folder). It needs root on Debian with dpkg, cpack,
// systemd-analyze, unshare and setpriv, and exits with 77 (skipped) and a message otherwise;
// without systemd-nspawn only the container step is skipped.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

const build = process.env.TARN_BUILD;

function skip(why) {
  console.log(`package test skipped: ${why}`);
  process.exit(77);
}

if (!build) skip('TARN_BUILD is not set (CTest sets it to the build folder)');
if (process.getuid?.() !== 0) skip('it installs into a temporary root with dpkg, which needs root');
if (!existsSync('/etc/debian_version')) skip('this is not a Debian machine');
for (const tool of ['dpkg', 'dpkg-deb', 'cpack', 'systemd-analyze', 'systemd-sysusers', 'unshare', 'setpriv']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) skip(`${tool} is not installed`);
}
// Loaded only now: the browser harness brings playwright along, which a skipped run may lack.
const { freePort } = await import('../tests/e2e/harness.mjs');

// Runs a command to its end; fails the test with its output unless it exits with 0.
function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120_000, ...opts });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} exited with ${r.status}:\n${r.stdout}\n${r.stderr}`);
  return r;
}

const tmp = mkdtempSync(join(tmpdir(), 'tarn-package-'));
// The tarn user must reach the temporary root to run the installed binary.
chmodSync(tmp, 0o711);
const root = join(tmp, 'root');
const at = (path) => join(root, path);
const version = /^v?(.*)$/.exec(readFileSync(join(build, 'CPackConfig.cmake'), 'utf8').match(/CPACK_PACKAGE_VERSION "([^"]*)"/)[1])[1];
let deb = '';
let child = null;

// dpkg with its database, its scripts and its files inside the temporary root.
function dpkg(...args) {
  return run('dpkg', [`--root=${root}`, '--force-script-chrootless', '--force-depends', '--log=/dev/null', ...args]);
}

function passwdEntry(name) {
  const lines = readFileSync(at('etc/passwd'), 'utf8').split('\n').filter((l) => l.startsWith(`${name}:`));
  return lines.map((l) => {
    const [, , uid, gid, gecos, home, shell] = l.split(':');
    return { uid: Number(uid), gid: Number(gid), gecos, home, shell };
  });
}

function owner(path) {
  const s = statSync(path);
  return { uid: s.uid, gid: s.gid, mode: s.mode & 0o7777 };
}

before(() => {
  mkdirSync(at('etc'), { recursive: true });
  for (const d of ['info', 'updates', 'triggers']) mkdirSync(at(`var/lib/dpkg/${d}`), { recursive: true });
  writeFileSync(at('var/lib/dpkg/status'), '');
  writeFileSync(at('var/lib/dpkg/available'), '');
});

after(async () => {
  if (child && child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    await gone;
  }
  rmSync(tmp, { recursive: true, force: true });
});

test('cpack builds the package with its metadata and nothing but its files', () => {
  run('cpack', ['-G', 'DEB', '-B', join(tmp, 'out')], { cwd: build });
  const debs = readdirSync(join(tmp, 'out')).filter((f) => f.endsWith('.deb'));
  const arch = run('dpkg', ['--print-architecture']).stdout.trim();
  assert.deepEqual(debs, [`tarn_${version}_${arch}.deb`]);
  deb = join(tmp, 'out', debs[0]);

  const field = (name) => run('dpkg-deb', ['--field', deb, name]).stdout.trim();
  assert.equal(field('Package'), 'tarn');
  assert.equal(field('Version'), version);
  assert.equal(field('Architecture'), arch);
  // Every library the binary links to, and systemd for the user and folders, must be a
  // dependency that this machine satisfies.
  const depends = field('Depends').split(/,\s*/);
  for (const lib of ['systemd', 'libssl3', 'libboost-json1.81.0', 'libcurl4', 'libicu72', 'libre2-9', 'libarchive13', 'libstdc++6']) {
    assert.ok(depends.some((d) => d.split(' ')[0] === lib), `Depends lacks ${lib}: ${depends}`);
  }
  for (const dep of depends) {
    const [, name, op, want] = /^(\S+)(?: \((\S+) (\S+)\))?$/.exec(dep);
    const have = spawnSync('dpkg-query', ['-W', '-f=${Status} ${Version}', name], { encoding: 'utf8' }).stdout;
    assert.match(have, /^install ok installed /, `${name} is not installed here`);
    if (op) run('dpkg', ['--compare-versions', have.split(' ').pop(), op, want]);
  }

  // Type, mode, owner and path of every entry; the settings file is never in the package.
  const listing = run('dpkg-deb', ['--contents', deb]).stdout.trim().split('\n').map((line) => {
    const [perm, who, , , , path] = line.split(/\s+/);
    return `${perm} ${who} ${path}`;
  });
  const files = listing.filter((l) => !l.startsWith('d'));
  assert.deepEqual(files.sort(), [
    '-rw------- root/root ./etc/default/tarn',
    '-rw-r--r-- root/root ./lib/systemd/system/tarn.service',
    '-rw-r--r-- root/root ./usr/lib/sysusers.d/tarn.conf',
    '-rw-r--r-- root/root ./usr/lib/tmpfiles.d/tarn.conf',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/README.md',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/changelog.gz',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/copyright',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/docs/api.md',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/docs/architecture.md',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/docs/formats.md',
    '-rw-r--r-- root/root ./usr/share/doc/tarn/docs/running.md',
    '-rw-r--r-- root/root ./usr/share/lintian/overrides/tarn',
    '-rw-r--r-- root/root ./usr/share/man/man1/tarn.1.gz',
    '-rwxr-xr-x root/root ./usr/bin/tarn',
  ]);
  assert.ok(listing.every((l) => l.includes(' root/root ')), listing.join('\n'));
  const conffiles = run('sh', ['-c', 'dpkg-deb --ctrl-tarfile "$1" | tar -xOf - ./conffiles', 'sh', deb]).stdout;
  assert.equal(conffiles, '/etc/default/tarn\n');

  // Debian's own checker finds nothing to say of it (it says once that it runs as root).
  if (spawnSync('sh', ['-c', 'command -v lintian']).status === 0) {
    const lint = spawnSync('lintian', ['--fail-on', 'none', deb], { encoding: 'utf8', timeout: 120_000 });
    const said = (lint.stdout + lint.stderr).split('\n').filter((l) => l && !/running with root privileges/.test(l));
    assert.deepEqual(said, [], 'lintian');
  }
  // The manual page has the help's commands and the README's settings; the copyright file names
  // every library built into the client, under its licence.
  const extract = join(tmp, 'extract');
  run('dpkg-deb', ['--extract', deb, extract]);
  const man = run('sh', ['-c', 'gzip -dc "$1"', 'sh', join(extract, 'usr/share/man/man1/tarn.1.gz')]).stdout;
  const help = run(join(extract, 'usr/bin/tarn'), ['help'], { env: { PATH: '/usr/bin:/bin' } }).stdout;
  for (const cmd of help.matchAll(/^ {2}tarn (\w+)/gm)) assert.match(man, new RegExp(`^ {2}tarn ${cmd[1]}`, 'm'), cmd[1]);
  for (const setting of ['key_file', 'backup_keep', 'max_file_mb']) assert.match(man, new RegExp(`^\\\\fB${setting}\\\\fR`, 'm'), setting);
  const copyright = readFileSync(join(extract, 'usr/share/doc/tarn/copyright'), 'utf8');
  assert.match(copyright, /^Files: \*\nCopyright: .*\nLicense: MIT\n/m);
  for (const lib of ['markdown-it', 'markdown-it-footnote', 'yaml', 'katex', '@highlightjs/cdn-assets', 'entities', 'linkify-it']) {
    assert.match(copyright, new RegExp(`^Files: internal/web/vendor/node_modules/${lib.replace('.', '\\.')}/\\*\n`, 'm'), lib);
  }
});

test('installing makes the tarn user and its folders', () => {
  dpkg('--install', deb);
  const users = passwdEntry('tarn');
  assert.equal(users.length, 1);
  const [u] = users;
  assert.ok(u.uid > 0 && u.uid < 1000, `a system user, not ${u.uid}`);
  assert.equal(u.home, '/var/lib/tarn');
  assert.equal(u.shell, '/usr/sbin/nologin');
  for (const dir of ['etc/tarn', 'var/lib/tarn']) {
    assert.deepEqual(owner(at(dir)), { uid: u.uid, gid: u.gid, mode: 0o700 }, dir);
  }
  assert.ok(!existsSync(at('etc/tarn/tarn.json')), 'the package writes no settings file');
  // It writes the key, root's, for systemd to hand to the service.
  assert.match(readFileSync(at('etc/tarn/key'), 'utf8'), /^[A-Za-z0-9_-]{43}\n$/);
  assert.deepEqual(owner(at('etc/tarn/key')), { uid: 0, gid: 0, mode: 0o600 });
  assert.deepEqual(owner(at('usr/bin/tarn')), { uid: 0, gid: 0, mode: 0o755 });
});

test('the installed unit passes systemd-analyze and is hardened', () => {
  const unit = readFileSync(at('lib/systemd/system/tarn.service'), 'utf8');
  const settings = new Map();
  for (const line of unit.split('\n')) {
    const m = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (m) settings.set(m[1], [...(settings.get(m[1]) ?? []), m[2]]);
  }
  const want = {
    ExecStart: '/usr/bin/tarn serve -config /etc/tarn/tarn.json -data /var/lib/tarn',
    User: 'tarn',
    StateDirectory: 'tarn',
    ConfigurationDirectory: 'tarn',
    Restart: 'on-failure',
    NoNewPrivileges: 'yes',
    ProtectSystem: 'strict',
    ProtectHome: 'yes',
    PrivateTmp: 'yes',
    PrivateDevices: 'yes',
    RestrictAddressFamilies: 'AF_INET AF_INET6 AF_UNIX',
    SystemCallFilter: '@system-service',
    MemoryDenyWriteExecute: 'yes',
    CapabilityBoundingSet: '',
    UMask: '0077',
    LoadCredential: 'key:/etc/tarn/key',
    Environment: 'TARN_KEY_FILE=%d/key',
    WantedBy: 'multi-user.target',
  };
  for (const [key, value] of Object.entries(want)) {
    assert.ok((settings.get(key) ?? []).includes(value), `${key}=${value} is missing: ${settings.get(key)}`);
  }

  // verify checks that the command exists, so a copy points it at the installed binary. It
  // exits with 0 even for unknown keys or bad values, so anything it prints is a failure.
  mkdirSync(join(tmp, 'verify'));
  const copy = join(tmp, 'verify', 'tarn.service');
  writeFileSync(copy, unit.replace('ExecStart=/usr/bin/tarn', `ExecStart=${at('usr/bin/tarn')}`));
  const verify = run('systemd-analyze', ['verify', copy]);
  assert.equal(verify.stdout + verify.stderr, '');

  const security = run('systemd-analyze', ['security', '--offline=yes', `--root=${root}`, 'tarn.service']);
  const m = /Overall exposure level for tarn\.service: (\d+\.\d+) (\S+)/.exec(security.stdout);
  assert.ok(m, security.stdout);
  assert.ok(['PERFECT', 'SAFE', 'OK'].includes(m[2]), `exposure ${m[1]} ${m[2]}`);
  console.log(`systemd-analyze security: ${m[1]} ${m[2]}`);
});

test('the installed tarn runs as the unit runs it, writing only where it may', async () => {
  // The binary and the package carry the same version.
  const printed = run(at('usr/bin/tarn'), ['version'], { env: { PATH: '/usr/bin:/bin' } }).stdout;
  assert.equal(printed.split('\n')[0], `tarn v${version}`);
  // The formats it names are the ones its installed documentation describes.
  const doc = readFileSync(at('usr/share/doc/tarn/docs/formats.md'), 'utf8');
  const shown = /\$ tarn version\ntarn v[^\n]*\n(formats[\s\S]*?\n)```/.exec(doc);
  assert.ok(shown, 'formats.md shows the output of tarn version');
  assert.equal(printed.split('\n').slice(1).join('\n'), shown[1]);

  const [u] = passwdEntry('tarn');
  const unit = readFileSync(at('lib/systemd/system/tarn.service'), 'utf8');
  const execStart = /^ExecStart=(.*)$/m.exec(unit)[1].split(' ');
  // The unit's own command, its absolute paths moved into the temporary root.
  const argv = execStart.map((a) => (a.startsWith('/') ? at(a.slice(1)) : a));
  // ProtectSystem=strict: the root read-only but for the two folders the unit names; the
  // process runs as tarn without capabilities and with the unit's umask.
  const script = [
    'set -e',
    'R="$1"; uid="$2"; gid="$3"; shift 3',
    'mount --bind "$R" "$R"',
    'mount --bind "$R/etc/tarn" "$R/etc/tarn"',
    'mount --bind "$R/var/lib/tarn" "$R/var/lib/tarn"',
    'mount -o remount,bind,ro "$R"',
    'if touch "$R/etc/probe" 2>/dev/null; then echo "the root is still writable" >&2; exit 99; fi',
    'umask 0077',
    'exec setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs --bounding-set=-all --inh-caps=-all -- "$@"',
  ].join('\n');
  // The key as systemd hands it over: a copy the service's user may read, named by TARN_KEY_FILE.
  const credentials = join(tmp, 'credentials');
  mkdirSync(credentials, { mode: 0o700 });
  writeFileSync(join(credentials, 'key'), readFileSync(at('etc/tarn/key')), { mode: 0o400 });
  for (const p of [credentials, join(credentials, 'key')]) chownSync(p, u.uid, u.gid);
  const keyFile = /^Environment=TARN_KEY_FILE=(.*)$/m.exec(unit)[1].replace('%d', credentials);
  const start = (env) =>
    spawn('unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c', script, 'sh', root, String(u.uid), String(u.gid), ...argv], {
      env: { PATH: '/usr/bin:/bin', TZ: 'UTC', TARN_KEY_FILE: keyFile, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  const finish = (c, limitMs) =>
    new Promise((resolve, reject) => {
      let err = '';
      c.stderr.on('data', (d) => (err += d));
      const timer = setTimeout(() => reject(new Error(`still running after ${limitMs} ms: ${err}`)), limitMs);
      c.once('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, err });
      });
    });

  // The first start writes the settings file with generated secrets, through a temporary file
  // in /etc/tarn, then stops: the sign-in settings are still empty.
  const settingsPath = at('etc/tarn/tarn.json');
  const first = await finish(start({}), 30_000);
  assert.equal(first.code, 2, first.err);
  assert.match(first.err, /these settings are still empty/);
  assert.deepEqual(owner(settingsPath), { uid: u.uid, gid: u.gid, mode: 0o600 });
  const written = readFileSync(settingsPath, 'utf8');
  const saved = JSON.parse(written);
  assert.equal(saved.listen, '127.0.0.1:8490');
  assert.match(saved.secret, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(saved.key, undefined, 'the key stays out of the settings file');
  assert.deepEqual(readdirSync(at('etc/tarn')).sort(), ['key', 'tarn.json']);

  // With the sign-in settings from the environment (as from /etc/default/tarn) it serves on
  // 127.0.0.1; the provider's address is a closed port, which only costs a warning.
  const port = await freePort();
  const closed = await freePort();
  child = start({
    TARN_LISTEN: `127.0.0.1:${port}`,
    TARN_PUBLIC_URL: `http://127.0.0.1:${port}`,
    TARN_OIDC_ISSUER: `http://127.0.0.1:${closed}/`,
    TARN_OIDC_CLIENT_ID: 'tarn',
    TARN_OIDC_CLIENT_SECRET: 'package-test-secret',
  });
  const serving = finish(child, 60_000);
  let healthy = false;
  for (let i = 0; i < 150 && !healthy && child.exitCode === null; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(1000) });
      healthy = res.status === 200 && (await res.text()) === 'ok\n';
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  assert.ok(healthy, 'no answer from /healthz');
  child.kill('SIGTERM');
  const stopped = await serving;
  assert.equal(stopped.code, 0, stopped.err);
  assert.match(stopped.err, new RegExp(`notes are kept in ${at('var/lib/tarn').replace(/[.]/g, '\\.')};`));
  assert.equal(readFileSync(settingsPath, 'utf8'), written, 'a complete settings file is left as it is');
});

// A container with systemd as PID 1: a root of its own with a minimal /etc and an empty dpkg
// database, the host's /usr under an overlay whose upper layer takes every write (so nothing is
// written to the host's), its own network namespace (only its loopback). service-probe.sh
// installs the package there with dpkg, so the maintainer scripts run under a live systemd,
// drives tarn.service through a person's sign-in and save, upgrades, removes and purges, and
// reports.
const nspawn = spawnSync('sh', ['-c', 'command -v systemd-nspawn']).status === 0;
test('the package starts as a hardened service under systemd', { skip: !nspawn && 'systemd-nspawn is not installed (Debian package systemd-container)', timeout: 180_000 }, async () => {
  const box = join(tmp, 'service');
  const sys = join(box, 'root');
  const upper = join(box, 'usr');
  const probe = join(box, 'probe');
  for (const d of [sys, upper, probe]) mkdirSync(d, { recursive: true });
  run('cp', [deb, join(probe, 'tarn.deb')]);
  // Container images often carry a policy-rc.d that forbids maintainer scripts to start or stop
  // services; a server has none, so the container's /usr hides it (an overlay whiteout).
  mkdirSync(join(upper, 'sbin'));
  run('mknod', [join(upper, 'sbin/policy-rc.d'), 'c', '0', '0']);
  for (const d of ['etc/systemd/system/multi-user.target.wants', 'etc/default', 'var/lib/dpkg/info', 'var/lib/dpkg/updates',
    'var/lib/dpkg/triggers', 'var/log', 'var/tmp', 'run', 'tmp', 'proc', 'sys', 'dev', 'root', 'usr', 'probe']) {
    mkdirSync(join(sys, d), { recursive: true });
  }
  writeFileSync(join(sys, 'var/lib/dpkg/status'), '');
  writeFileSync(join(sys, 'var/lib/dpkg/available'), '');
  for (const [link, target] of [['bin', 'usr/bin'], ['sbin', 'usr/sbin'], ['lib', 'usr/lib'], ['lib64', 'usr/lib64'],
    ['etc/systemd/system/default.target', '/usr/lib/systemd/system/multi-user.target'],
    ['etc/systemd/system/multi-user.target.wants/probe.service', '/etc/systemd/system/probe.service']]) {
    run('ln', ['-s', target, join(sys, link)]);
  }
  run('cp', ['/etc/os-release', '/etc/nsswitch.conf', join(sys, 'etc')]);
  writeFileSync(join(sys, 'etc/machine-id'), '');
  writeFileSync(join(sys, 'etc/passwd'), 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n');
  writeFileSync(join(sys, 'etc/group'), 'root:x:0:\nnogroup:x:65534:\n');
  writeFileSync(join(sys, 'etc/shadow'), 'root:*:19000:0:99999:7:::\n', { mode: 0o600 });
  writeFileSync(join(sys, 'etc/gshadow'), 'root:*::\n', { mode: 0o600 });
  writeFileSync(join(sys, 'etc/hosts'), '127.0.0.1 localhost\n');
  run('cp', [new URL('service-probe.sh', import.meta.url).pathname, join(sys, 'probe.sh')]);
  writeFileSync(join(sys, 'etc/systemd/system/probe.service'),
    '[Unit]\nDescription=package test probe\nAfter=multi-user.target\n[Service]\nType=oneshot\nExecStart=/bin/sh /probe.sh\n' +
    '[Install]\nWantedBy=multi-user.target\n');

  const machine = `tarn-test-${process.pid}`;
  // The source tree, for the sign-in provider and the sign-in client the probe runs.
  const repo = new URL('..', import.meta.url).pathname;
  // Without a service manager on the host, nspawn splits the cgroup it runs in into "payload"
  // and "supervisor"; it runs in one of this test's own (in each hierarchy the host has), which
  // the test removes afterwards, so nothing is left and parallel runs do not meet.
  const cgroupList = join(box, 'cgroups');
  const wrapper = [
    'M="$1"; L="$2"; shift 2',
    'own() { sed -n "s/^$1//p" /proc/self/cgroup; }',
    'v1=$(own "[0-9]*:name=systemd:"); v2=$(own "0::")',
    'for pair in "/sys/fs/cgroup/systemd:$v1" "/sys/fs/cgroup/unified:$v2" "/sys/fs/cgroup:$v2"; do',
    '  h=${pair%%:*}; p=${pair#*:}',
    '  [ -f "$h/cgroup.procs" ] && [ -n "$p" ] || continue',
    '  d="$h${p%/}/$M"',
    '  mkdir "$d" && echo "$d" >>"$L" && echo $$ >"$d/cgroup.procs"',
    'done',
    'exec systemd-nspawn "$@"',
  ].join('\n');
  const boot = spawn('sh', ['-c', wrapper, 'sh', machine, cgroupList, '--quiet', '--register=no', '--keep-unit',
    `--machine=${machine}`, '--private-network', `--directory=${sys}`, `--overlay=/usr:${upper}:/usr`,
    `--bind=${probe}:/probe`, `--bind-ro=${repo}:/repo`, '--console=pipe', '--boot'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let console_ = '';
  boot.stdout.on('data', (d) => (console_ += d));
  boot.stderr.on('data', (d) => (console_ += d));
  const cgroupDirs = () => (existsSync(cgroupList) ? readFileSync(cgroupList, 'utf8').trim().split('\n').filter(Boolean) : []);
  const exited = new Promise((resolve) => boot.once('exit', resolve));
  let timer;
  const ended = await Promise.race([exited, new Promise((resolve) => (timer = setTimeout(() => resolve('timeout'), 120_000)))]);
  clearTimeout(timer);
  if (ended === 'timeout') {
    // The container did not power itself off: every process in its cgroups is this test's
    // (nspawn, the container's systemd and what it started), so all of them are stopped.
    for (const d of cgroupDirs()) {
      const procs = spawnSync('find', [d, '-name', 'cgroup.procs', '-exec', 'cat', '{}', '+'], { encoding: 'utf8' }).stdout;
      for (const pid of new Set(procs.split('\n').filter(Boolean).map(Number))) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
    await exited;
  }
  // nspawn leaves an empty folder named after the machine; it is this test's, as are the cgroups.
  rmSync(`/run/systemd/nspawn/propagate/${machine}`, { recursive: true, force: true });
  const cgroups = cgroupDirs();
  // A killed process leaves its cgroup a moment after it is reaped; the removal waits for that.
  for (let i = 0; i < 50 && cgroups.some((d) => existsSync(d)); i++) {
    for (const d of cgroups) spawnSync('find', [d, '-depth', '-type', 'd', '-exec', 'rmdir', '{}', '+']);
    if (cgroups.some((d) => existsSync(d))) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(cgroups.filter((d) => existsSync(d)), [], 'the container\'s cgroups are removed');
  console.log(`container cgroups made and removed: ${cgroups.join(' ')}`);
  const result = existsSync(join(probe, 'result')) ? readFileSync(join(probe, 'result'), 'utf8') : '';
  const seen = Object.fromEntries(result.trim().split('\n').filter(Boolean).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const journal = existsSync(join(probe, 'journal')) ? readFileSync(join(probe, 'journal'), 'utf8') : '';
  const dpkgLog = existsSync(join(probe, 'dpkg.log')) ? readFileSync(join(probe, 'dpkg.log'), 'utf8') : '';
  const why = `container ended with ${ended}\n${result}\n${journal}\n${dpkgLog}\n${console_}`;
  assert.equal(seen.done, 'yes', why);

  assert.equal(seen.install, '0 disabled inactive', why);

  assert.equal(seen.user, '/var/lib/tarn:/usr/sbin/nologin', why);
  assert.equal(seen.folders, '/etc/tarn:700:tarn /var/lib/tarn:700:tarn ', why);
  // First start: settings file written under ProtectSystem=strict, status 2, no restart.
  assert.equal(seen.first, 'exit-code 2 0', why);
  assert.equal(seen.settings, '600:tarn 600:root key tarn.json ', why);
  assert.match(journal, /these settings are still empty/);
  // Serving: as tarn, without capabilities, no new privileges, a seccomp filter (mode 2), the
  // system read-only but for its two folders.
  assert.equal(seen.serving, 'yes', why);
  assert.equal(seen.ready, 'ready 200', why);
  // The metrics address (from the environment file) answers with the requests counted so far.
  assert.ok(Number(seen.metrics) > 0, `no request counters on /metrics\n${why}`);
  // The exposure score systemd gives the running service.
  const live = /Overall exposure level for tarn\.service: (\d+\.\d+) (\S+)/.exec(seen.security);
  assert.ok(live && ['PERFECT', 'SAFE', 'OK'].includes(live[2]), `${seen.security}\n${why}`);
  console.log(`systemd-analyze security on the running system: ${live[1]} ${live[2]}`);
  assert.equal(seen.process, 'tarn 0000000000000000 0000000000000000 1 2', why);
  assert.equal(seen.mounts, 'ro rw rw ro', why);
  // A person signs in through the provider and saves a page: its sealed file is in the
  // person's folder, owned by tarn and private; it is still there after the crash.
  const wrote = JSON.parse(seen.write);
  assert.equal(wrote.created, 201, why);
  assert.deepEqual(wrote.titles, ['Kept by the service']);
  assert.equal(wrote.export, '200 application/zip true');
  const tarnUid = readFileSync(join(sys, 'etc/passwd'), 'utf8').split('\n')
    .filter((l) => l.startsWith('tarn:')).map((l) => Number(l.split(':')[2]))[0];
  const users = join(sys, 'var/lib/tarn/users');
  const [key] = readdirSync(users);
  const notes = join(users, key, 'notes');
  assert.deepEqual(readdirSync(notes), [`${wrote.id}.md`], 'one page file and no temporary file');
  const file = join(notes, `${wrote.id}.md`);
  assert.equal(owner(file).uid, tarnUid);
  assert.equal(owner(file).mode, 0o600);
  for (const dir of [users, join(users, key), notes]) assert.equal(owner(dir).mode, 0o700, dir);
  assert.deepEqual([...readFileSync(file).subarray(0, 6)], [0x54, 0x41, 0x52, 0x4e, 0x31, 0x0a], 'sealed');
  assert.equal(seen.restarted, '1', why);
  assert.deepEqual(JSON.parse(seen.read).titles, ['Kept by the service'], why);
  assert.equal(seen.upgraded, '0 restarted kept', why);
  assert.deepEqual(JSON.parse(seen.after_upgrade).titles, ['Kept by the service'], why);
  assert.equal(seen.removed, '0 stopped not-found', why);
  assert.equal(seen.purged, '0 key tarn.json users', why);
  assert.equal(seen.stopped, 'success 0', why);
  // Nothing is worth a warning: a refused system call or file write would be.
  assert.deepEqual(journal.split('\n').filter((l) => l.includes('warning:')), []);
});

test('an upgrade keeps the settings file and the edited environment file', () => {
  const [u] = passwdEntry('tarn');
  const settings = readFileSync(at('etc/tarn/tarn.json'));
  const key = readFileSync(at('etc/tarn/key'));
  const env = 'TARN_PUBLIC_URL=https://notes.example.com\n';
  writeFileSync(at('etc/default/tarn'), env);
  dpkg('--install', deb);
  assert.deepEqual(readFileSync(at('etc/tarn/tarn.json')), settings);
  assert.deepEqual(owner(at('etc/tarn/tarn.json')), { uid: u.uid, gid: u.gid, mode: 0o600 });
  assert.equal(readFileSync(at('etc/default/tarn'), 'utf8'), env);
  assert.equal(passwdEntry('tarn').length, 1);
  assert.deepEqual(readFileSync(at('etc/tarn/key')), key, 'the key is kept');

  // An installation from before the key file kept the key in tarn.json: the upgrade writes that
  // same key to /etc/tarn/key and leaves tarn.json as it is.
  const older = JSON.stringify({ ...JSON.parse(settings), key: 'k'.repeat(43) }, null, 2) + '\n';
  writeFileSync(at('etc/tarn/tarn.json'), older, { mode: 0o600 });
  rmSync(at('etc/tarn/key'));
  dpkg('--install', deb);
  assert.equal(readFileSync(at('etc/tarn/key'), 'utf8'), `${'k'.repeat(43)}\n`);
  assert.equal(readFileSync(at('etc/tarn/tarn.json'), 'utf8'), older);
});

test('removing takes the package files; purging keeps the settings file and the key', () => {
  const settings = readFileSync(at('etc/tarn/tarn.json'));
  const key = readFileSync(at('etc/tarn/key'));
  dpkg('--remove', 'tarn');
  for (const path of ['usr/bin/tarn', 'lib/systemd/system/tarn.service', 'usr/lib/sysusers.d/tarn.conf', 'usr/lib/tmpfiles.d/tarn.conf', 'usr/share/doc/tarn']) {
    assert.ok(!existsSync(at(path)), `${path} is left after removal`);
  }
  assert.ok(existsSync(at('etc/default/tarn')), 'a removal keeps the configuration files');

  const purge = dpkg('--purge', 'tarn');
  assert.ok(!existsSync(at('etc/default/tarn')));
  assert.deepEqual(readFileSync(at('etc/tarn/tarn.json')), settings);
  assert.deepEqual(readFileSync(at('etc/tarn/key')), key);
  assert.match(purge.stderr, /kept \/etc\/tarn/);
  assert.ok(!existsSync(at('var/lib/tarn')), 'an empty notebook folder goes with the purge');
  const status = spawnSync('dpkg-query', [`--root=${root}`, '-W', '-f=${Status}', 'tarn'], { encoding: 'utf8' });
  assert.ok(status.status !== 0 || !status.stdout.includes('installed'), status.stdout);
});
