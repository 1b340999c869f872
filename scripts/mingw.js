#!/usr/bin/env node
// The Windows x64 build on a Debian machine: the mingw-w64 cross compiler
// (posix threads), OpenSSL built for it from Debian's own source package, and
// wine to run what was built. OpenSSL is built once and kept in the cache
// beside the Debian 11 roots (GW_CACHE_DIR, else ~/.cache/gateway-client), in
// mingw64/openssl-<version>/{include,lib}; a later run reuses it.
//
//   node scripts/mingw.js toolchain     install the cross compiler and wine when missing (root or sudo)
//   node scripts/mingw.js openssl       build OpenSSL for mingw unless cached; prints its prefix
//   node scripts/mingw.js build [DIR]   configure and build the engine, the DLL and the tests (default build-win)
//   node scripts/mingw.js test-engine   build, then run the engine's C++ tests under wine
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { cacheDir } = require('./sysroot');

const root = path.resolve(__dirname, '..');
const TRIPLE = 'x86_64-w64-mingw32';
const WINE = '/usr/lib/wine/wine64';
const JOBS = process.env.GW_BUILD_JOBS || String(Math.max(1, Math.min(6, os.cpus().length)));

// What the Windows build and its tests use, each by the Debian package that
// provides it. The posix flavour of the compiler: std::thread needs it.
const TOOLS = [
  { pkg: 'g++-mingw-w64-x86-64-posix', what: `${TRIPLE}-g++-posix`, ok: () => onPath(`${TRIPLE}-g++-posix`) },
  { pkg: 'gcc-mingw-w64-x86-64-posix', what: `${TRIPLE}-gcc-posix`, ok: () => onPath(`${TRIPLE}-gcc-posix`) },
  { pkg: 'mingw-w64-tools', what: `${TRIPLE}-pkg-config`, ok: () => onPath(`${TRIPLE}-pkg-config`) },
  { pkg: 'wine64', what: WINE, ok: () => fs.existsSync(WINE) },
  // apt-get source unpacks with dpkg-source.
  { pkg: 'dpkg-dev', what: 'dpkg-source', ok: () => onPath('dpkg-source') },
  { pkg: 'googletest', what: '/usr/src/googletest', ok: () => fs.existsSync('/usr/src/googletest/CMakeLists.txt') },
];

function onPath(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

function fail(text) {
  process.stderr.write(`mingw: ${text}\n`);
  process.exit(1);
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'inherit', 'inherit'], ...opts });
  if (r.status !== 0) fail(`${cmd} ${args.slice(0, 3).join(' ')} … failed (${r.error ? r.error.message : `exit ${r.status}`})`);
  return r;
}

function isRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

// Runs a command as root: directly when we are, else through sudo.
function asRoot(cmd, args, opts = {}) {
  if (isRoot()) return run(cmd, args, opts);
  if (!onPath('sudo')) fail(`not root and no sudo; as root run: ${cmd} ${args.join(' ')}`);
  return run('sudo', [cmd, ...args], opts);
}

// Other apt clients may hold the lock (another build, unattended upgrades):
// wait for it rather than fail.
function aptGet(args) {
  asRoot('apt-get', ['-o', 'DPkg::Lock::Timeout=900', ...args], { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
}

function missingTools() {
  return TOOLS.filter((t) => !t.ok());
}

// Installs the cross compiler, wine and the rest when missing.
function ensureToolchain() {
  const missing = missingTools();
  if (missing.length === 0) return;
  const pkgs = missing.map((m) => m.pkg);
  console.log(`mingw: installing ${pkgs.join(' ')}`);
  if (!onPath('apt-get')) fail(`no apt-get here; install the equivalents of: ${pkgs.join(' ')}`);
  aptGet(['update', '-qq']);
  aptGet(['install', '-y', '-qq', ...pkgs]);
  const still = missingTools();
  if (still.length) fail(`still missing after the install: ${still.map((m) => `${m.pkg} (${m.what})`).join(', ')}`);
}

// The deb822 stanzas of a .sources file, as maps of field to value.
function stanzas(text) {
  return text.split(/\n\s*\n/).map((block) => {
    const fields = {};
    for (const line of block.split('\n')) {
      const m = /^([A-Za-z-]+):\s*(.*)$/.exec(line);
      if (m) fields[m[1]] = m[2].trim();
    }
    return fields;
  }).filter((f) => f.Types);
}

const SRC_LIST = '/etc/apt/sources.list.d/gateway-client-deb-src.sources';

// apt-get source needs deb-src lines. When the machine has none, one is added
// for each deb line's mirror and suites, in a file of its own so that the
// machine's files stay as they are.
function ensureDebSrc() {
  const files = ['/etc/apt/sources.list'];
  const dir = '/etc/apt/sources.list.d';
  if (fs.existsSync(dir)) for (const f of fs.readdirSync(dir)) files.push(path.join(dir, f));
  const debs = [];
  let haveSrc = false;
  for (const f of files) {
    if (!fs.existsSync(f)) continue;
    const text = fs.readFileSync(f, 'utf8');
    if (f.endsWith('.sources')) {
      for (const s of stanzas(text)) {
        if (s.Enabled === 'no') continue;
        const types = s.Types.split(/\s+/);
        if (types.includes('deb-src')) haveSrc = true;
        if (types.includes('deb')) debs.push(s);
      }
    } else if (f.endsWith('.list')) {
      for (const line of text.split('\n')) {
        if (/^\s*deb-src\s/.test(line)) haveSrc = true;
        const m = /^\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$/.exec(line);
        if (m) {
          const signed = m[1] && /signed-by=(\S+?)[\s\]]/.exec(m[1]);
          debs.push({ URIs: m[2], Suites: m[3], Components: m[4].trim(), ...(signed && { 'Signed-By': signed[1] }) });
        }
      }
    }
  }
  if (haveSrc) return;
  if (debs.length === 0) fail('no deb lines in /etc/apt/sources.list{,.d}: cannot tell which mirror to fetch sources from');
  const out = debs.map((s) => ['Types: deb-src', `URIs: ${s.URIs}`, `Suites: ${s.Suites}`, `Components: ${s.Components}`,
    ...(s['Signed-By'] ? [`Signed-By: ${s['Signed-By']}`] : [])].join('\n')).join('\n\n');
  console.log(`mingw: adding deb-src lines in ${SRC_LIST}`);
  const tmp = path.join(os.tmpdir(), `gateway-client-deb-src-${process.pid}.sources`);
  fs.writeFileSync(tmp, `# Added by gateway-client's scripts/mingw.js for apt-get source openssl\n${out}\n`);
  asRoot('install', ['-m', '0644', tmp, SRC_LIST]);
  fs.rmSync(tmp, { force: true });
  aptGet(['update', '-qq']);
}

function opensslCacheRoot() {
  return path.join(cacheDir(), 'mingw64');
}

const STAMP = '.gateway-client-openssl';

// The newest OpenSSL already built into the cache, or null.
function cachedOpenSSL() {
  const top = opensslCacheRoot();
  if (!fs.existsSync(top)) return null;
  const dirs = fs.readdirSync(top).filter((n) => /^openssl-\d/.test(n) && fs.existsSync(path.join(top, n, STAMP)));
  if (dirs.length === 0) return null;
  dirs.sort((a, b) => a.localeCompare(b, 'en', { numeric: true }));
  return path.join(top, dirs[dirs.length - 1]);
}

// Returns the prefix of OpenSSL for mingw (include/, lib/libssl.a,
// lib/libcrypto.a), building it first when the cache has none.
function ensureOpenSSL() {
  const cached = cachedOpenSSL();
  if (cached) return cached;
  ensureToolchain();
  ensureDebSrc();
  const top = opensslCacheRoot();
  fs.mkdirSync(top, { recursive: true });
  // A half-done scratch dir from an interrupted run is started again.
  const scratch = path.join(top, 'src.tmp');
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.mkdirSync(scratch, { recursive: true });
  console.log(`mingw: fetching Debian's openssl source into ${scratch}`);
  run('apt-get', ['source', '-qq', 'openssl'], { cwd: scratch });
  const src = fs.readdirSync(scratch).find((n) => /^openssl-\d/.test(n) && fs.statSync(path.join(scratch, n)).isDirectory());
  if (!src) fail(`apt-get source left no openssl-<version> directory in ${scratch}`);
  const version = src.slice('openssl-'.length);
  const prefix = path.join(top, `openssl-${version}`);
  const tmpPrefix = `${prefix}.tmp`;
  fs.rmSync(tmpPrefix, { recursive: true, force: true });
  const dir = path.join(scratch, src);
  const started = Date.now();
  // Static libraries only (build_libs: no programs or manuals), no tests, no
  // loadable modules.
  // CC is prefixed by OpenSSL with the cross prefix: the posix compiler.
  run('perl', ['./Configure', 'mingw64', `--cross-compile-prefix=${TRIPLE}-`, 'no-shared', 'no-tests',
    'no-module'], { cwd: dir, env: { ...process.env, CC: 'gcc-posix', CXX: 'g++-posix' } });
  run('make', [`-j${JOBS}`, 'build_libs'], { cwd: dir });
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  // Only headers and the two archives are kept (make install would want a
  // Windows prefix and would write its paths into the libraries).
  fs.mkdirSync(path.join(tmpPrefix, 'include'), { recursive: true });
  fs.mkdirSync(path.join(tmpPrefix, 'lib'), { recursive: true });
  fs.cpSync(path.join(dir, 'include', 'openssl'), path.join(tmpPrefix, 'include', 'openssl'), {
    recursive: true, filter: (p) => fs.statSync(p).isDirectory() || p.endsWith('.h'),
  });
  for (const a of ['libssl.a', 'libcrypto.a']) fs.copyFileSync(path.join(dir, a), path.join(tmpPrefix, 'lib', a));
  for (const f of ['include/openssl/ssl.h', 'lib/libssl.a', 'lib/libcrypto.a']) {
    if (!fs.existsSync(path.join(tmpPrefix, f))) fail(`the OpenSSL install has no ${f}`);
  }
  fs.writeFileSync(path.join(tmpPrefix, STAMP), `openssl ${version} for ${TRIPLE}, built in ${seconds} s with -j${JOBS}\n`);
  fs.rmSync(prefix, { recursive: true, force: true });
  fs.renameSync(tmpPrefix, prefix);
  fs.rmSync(scratch, { recursive: true, force: true });
  console.log(`mingw: OpenSSL ${version} built in ${seconds} s (-j${JOBS})`);
  return prefix;
}

// Configures and builds the engine, libgwclient.dll and the C++ tests for
// Windows in `dir` (relative to the checkout).
function buildEngine(dir = 'build-win') {
  const prefix = ensureOpenSSL();
  const out = path.resolve(root, dir);
  run('cmake', ['-S', root, '-B', out, `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64.cmake')}`,
    `-DGW_OPENSSL_ROOT=${prefix}`, '-DGW_BUILD_ADDON=OFF', '-DGW_BUILD_TESTS=ON'], { cwd: root });
  run('cmake', ['--build', out, `-j${JOBS}`], { cwd: root });
  return out;
}

// wine's prefix, in the cache, set to Windows 10 once (node.exe and the
// Windows 10 APIs refuse the default, Windows 7).
function winePrefix() {
  const prefix = path.join(cacheDir(), 'wine64');
  const stamp = path.join(prefix, '.gateway-client-win10');
  if (!fs.existsSync(stamp)) {
    fs.mkdirSync(prefix, { recursive: true });
    run(WINE, ['winecfg', '-v', 'win10'], { env: wineEnv(prefix), timeout: 300000 });
    fs.writeFileSync(stamp, 'win10\n');
  }
  return prefix;
}

function wineEnv(prefix) {
  return { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
}

// Runs every test program of `out` under wine; prints per program and in
// total what ran, passed, failed and was skipped, and the test files left out
// of the Windows build with their reasons. Returns whether all passed.
function testEngine(out) {
  const prefix = winePrefix();
  const programs = fs.readdirSync(out).filter((n) => /_tests\.exe$/.test(n)).sort();
  const total = { ran: 0, passed: 0, failed: 0, skipped: 0 };
  const skippedNames = [];
  let ok = true;
  for (const exe of programs) {
    // Standard output through a pipe that is read: wine's console otherwise.
    const r = spawnSync(WINE, [path.join(out, exe)], {
      cwd: out, env: wineEnv(prefix), encoding: 'utf8', timeout: 300000, maxBuffer: 64 * 1024 * 1024,
    });
    const text = `${r.stdout || ''}${r.stderr || ''}`;
    const num = (re) => { const m = re.exec(text); return m ? Number(m[1]) : 0; };
    const ran = num(/\[==========\] (\d+) tests? from \d+ test suites? ran/);
    const passed = num(/\[  PASSED  \] (\d+) test/);
    const failed = num(/\[  FAILED  \] (\d+) tests?, listed below/);
    const skipped = num(/\[  SKIPPED \] (\d+) test/);
    for (const m of text.matchAll(/^\[  SKIPPED \] (\S+)$/gm)) skippedNames.push(m[1]);
    const good = r.status === 0 && failed === 0 && ran > 0;
    if (!good) {
      ok = false;
      process.stdout.write(text.split('\n').filter((l) => /FAILED|Failure|error/.test(l)).slice(0, 40).join('\n') + '\n');
    }
    console.log(`${exe}: ${ran} run, ${passed} passed, ${failed} failed, ${skipped} skipped`
      + `${good ? '' : ` (exit ${r.status}${r.signal ? `, ${r.signal}` : ''})`}`);
    total.ran += ran; total.passed += passed; total.failed += failed; total.skipped += skipped;
  }
  console.log(`total under wine: ${total.ran} run, ${total.passed} passed, ${total.failed} failed, ${total.skipped} skipped`);
  // A C program linked against libgwclient.dll through its import library.
  const smoke = path.join(out, 'gw_c_smoke.exe');
  if (fs.existsSync(smoke)) {
    const r = spawnSync(WINE, [smoke], { cwd: out, env: wineEnv(prefix), encoding: 'utf8', timeout: 120000 });
    const passed = r.status === 0;
    if (!passed) {
      ok = false;
      process.stdout.write(`${r.stdout || ''}${r.stderr || ''}`);
    }
    console.log(`C caller of libgwclient.dll (gw_c_smoke.exe): ${passed ? 'passed' : 'FAILED'}`);
  }
  if (programs.includes('net_tests.exe')) {
    const store = storeCase(out, prefix);
    if (!store) {
      console.log('system store case: not run (needs root, unshare, openssl and the host bundle)');
    } else {
      const passed = store.status === 0 && /\[  PASSED  \] 2 tests/.test(store.text);
      if (!passed) {
        ok = false;
        process.stdout.write(store.text);
      }
      console.log(`system store case (a CA in wine's ROOT store verifies with caCert '', an unknown one does not): ${passed ? 'passed' : 'FAILED'}`);
    }
  }
  for (const n of skippedNames) console.log(`  skipped: ${n}`);
  const list = path.join(out, 'windows-skipped-tests.tsv');
  if (fs.existsSync(list)) {
    const rows = fs.readFileSync(list, 'utf8').trim().split('\n').filter(Boolean);
    console.log(`left out of the Windows build (${rows.length} files, cmake/WindowsTests.cmake):`);
    for (const row of rows) {
      const [file, why] = row.split('\t');
      console.log(`  ${file}: ${why}`);
    }
  }
  return ok;
}

// The system store case, both ways: wine's ROOT store is made from the
// host's bundle on every open and keeps nothing added through Crypt32, so the
// CA is added to the bundle that wine reads, bind-mounted in a private mount
// namespace (root only), and the net tests' store test runs there against a
// leaf it signed and one an unknown CA signed. Returns the gtest output, or
// null when it cannot run here.
function storeCase(out, prefix) {
  const bundle = '/etc/ssl/certs/ca-certificates.crt';
  if (!isRoot() || !onPath('unshare') || !onPath('openssl') || !fs.existsSync(bundle)) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-winstore-'));
  try {
    const ssl = (args) => run('openssl', args, { cwd: dir, stdio: 'ignore' });
    for (const name of ['ca', 'other']) {
      ssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
        '-subj', `/CN=gateway-client test ${name} CA`, '-keyout', `${name}-ca.key`, '-out', `${name}-ca.pem`,
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
      ssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
        '-keyout', `${name}-leaf.key`, '-out', `${name}-leaf.csr`]);
      ssl(['x509', '-req', '-in', `${name}-leaf.csr`, '-CA', `${name}-ca.pem`, '-CAkey', `${name}-ca.key`,
        '-CAcreateserial', '-days', '2', '-out', `${name}-leaf.pem`]);
    }
    fs.writeFileSync(path.join(dir, 'bundle.crt'),
      `${fs.readFileSync(bundle, 'utf8')}\n${fs.readFileSync(path.join(dir, 'ca-ca.pem'), 'utf8')}`);
    const r = spawnSync('unshare', ['-m', 'sh', '-c', 'mount --bind "$1" "$2" && shift 2 && exec "$@"', 'sh',
      path.join(dir, 'bundle.crt'), bundle, WINE, path.join(out, 'net_tests.exe'), '--gtest_filter=SystemStoreRoots.*'], {
      cwd: out, encoding: 'utf8', timeout: 120000,
      env: {
        ...wineEnv(prefix),
        GW_TEST_STORE_LEAF: path.join(dir, 'ca-leaf.pem'),
        GW_TEST_STORE_OTHER_LEAF: path.join(dir, 'other-leaf.pem'),
      },
    });
    return { status: r.status, text: `${r.stdout || ''}${r.stderr || ''}` };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = {
  TRIPLE, WINE, ensureToolchain, ensureOpenSSL, cachedOpenSSL, opensslCacheRoot, buildEngine, winePrefix, testEngine,
};

if (require.main === module) {
  const [cmd = 'openssl', ...rest] = process.argv.slice(2);
  if (rest.length > 1) fail('one build directory at most');
  if (cmd === 'toolchain') {
    ensureToolchain();
  } else if (cmd === 'openssl') {
    console.log(ensureOpenSSL());
  } else if (cmd === 'build') {
    console.log(buildEngine(rest[0]));
  } else if (cmd === 'test-engine') {
    ensureToolchain();
    if (!testEngine(buildEngine(rest[0]))) process.exit(1);
  } else {
    fail(`unknown command ${cmd} (toolchain, openssl, build, test-engine)`);
  }
}
