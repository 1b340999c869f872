'use strict';
// The package as users get it. `npm pack` (which builds the prebuilt addon),
// then an install into a scratch project on a PATH that has node and npm but
// no compiler, CMake or make: the prebuilt addon must be used and nothing
// compiled. The installed package is used from CommonJS, from an ES module,
// through the gwclient bin and from TypeScript. The C library is installed
// into a prefix and a C program is built against it through pkg-config.
// A source build with a prerequisite missing stops with one clear message.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { jsExamples, haveAwaitUsing, wrapFragment } = require('./helpers/doc-examples.js');
const { runCommand } = require('./helpers/child-process.js');

const root = path.resolve(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const buildDir = process.env.GW_BUILD_DIR || path.join(root, 'build');
const prebuiltRel = `prebuilds/${process.platform}-${process.arch}/jsbind.node`;
const LINUX_PREBUILT = ['prebuilds/linux-x64/jsbind.node', 'prebuilds/linux-arm64/jsbind.node'];
// The Windows addon, and the C library with its import library and header.
const WIN_ADDON = 'prebuilds/win32-x64/jsbind.node';
const WIN_DLL = 'prebuilds/win32-x64/libgwclient/bin/libgwclient.dll';
const WIN_FILES = [WIN_ADDON, WIN_DLL, 'prebuilds/win32-x64/libgwclient/lib/libgwclient.dll.a',
  'prebuilds/win32-x64/libgwclient/include/libgwclient.h'];
const PREBUILT = [...LINUX_PREBUILT, WIN_ADDON];
const MINGW_OBJDUMP = 'x86_64-w64-mingw32-objdump';
const MINGW_CXX = 'x86_64-w64-mingw32-g++-posix';
const TSC_FLAGS = ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022'];
const BUILD_TOOLS = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'cmake', 'make', 'ld', 'strip'];

const haveTsc = fs.existsSync(tsc);
const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const which = (cmd, env = process.env) => {
  const r = spawnSync('sh', ['-c', `command -v ${cmd}`], { env, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
};

// The JavaScript blocks of the README and docs/, which must work as written
// in an app that installed the package; the example tests (the README's
// "Testing your app with the emulator") run with node --test.
const DOC_EXAMPLES = jsExamples();
const README_EXAMPLE_TESTS = (() => {
  const tests = DOC_EXAMPLES.filter((b) => b.kind === 'test').map((b) => b.code);
  return tests.length ? tests : ['throw new Error("no example in the README");'];
})();

let tmp;
let tarball;
let packedFiles;
let app;
let hiddenPath;

// npm's own environment (under `npm test`) must not leak into the scratch
// project's npm, and the installed package must find its addon by itself.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^npm_/i.test(k) && k !== 'GW_ADDON_PATH' && k !== 'INIT_CWD' && k !== 'GW_BUILD_DIR') env[k] = v;
  }
  return { ...env, ...extra };
}

function run(cmd, args, cwd, { status = 0, env = cleanEnv(), timeout = 120000 } = {}) {
  const r = spawnSync(cmd, args, { cwd, env, encoding: 'utf8', timeout });
  assert.equal(r.status, status, `${cmd} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// A PATH of only node, npm and a shell: what a machine without build tools
// offers an install.
function makeHiddenPath() {
  const dir = path.join(tmp, 'bin');
  fs.mkdirSync(dir);
  const npmCli = fs.realpathSync(which('npm'));
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  fs.symlinkSync(npmCli, path.join(dir, 'npm'));
  fs.symlinkSync(which('sh'), path.join(dir, 'sh'));
  return dir;
}

test.before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gwclient-pack-'));
  // The real pack, with its prepack step building the prebuilt addon
  // (incrementally: scripts/test.js has built it before the tests start).
  const out = run('npm', ['pack', '--pack-destination', tmp], root, { timeout: 900000 });
  tarball = path.join(tmp, out.trim().split('\n').pop());
  packedFiles = run('tar', ['tzf', tarball], tmp).trim().split('\n').map((f) => f.replace(/^package\//, ''));
  hiddenPath = makeHiddenPath();
});

test.after(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the tarball: entry points, sources, a prebuilt addon needing only the C library; nothing test-only', (t) => {
  for (const f of ['package.json', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'bin/gwclient.js',
    'bin/lib/main.js', 'CMakeLists.txt', 'cmake/NodeAddon.cmake', 'scripts/build.js', 'scripts/install.js',
    'scripts/prereqs.js', 'cmd/libgwclient/libgwclient.h', 'docs/api.md', 'control/index.js', 'control/index.d.ts',
    'control/dashboard.html', ...PREBUILT, ...WIN_FILES]) {
    assert.ok(packedFiles.includes(f), `${f} is packed`);
  }
  for (const dir of ['binding/', 'cmd/', 'internal/', 'pkg/']) {
    assert.ok(packedFiles.some((f) => f.startsWith(dir) && f.endsWith('.cc')), `${dir} sources are packed`);
  }
  // The gateway emulator and its certificate helper are shipped for apps' own tests.
  const shipped = ['emulator/index.js', 'emulator/index.d.ts', 'test/emulator/gateway-emulator.js', 'test/emulator/certs.js'];
  for (const f of shipped) assert.ok(packedFiles.includes(f), `${f} is packed`);
  const unwanted = packedFiles.filter((f) => !shipped.includes(f)
    && (/^(build[^/]*|node_modules|test|bench|fuzz|\.ci)\//.test(f) || (f.endsWith('.node') && !PREBUILT.includes(f))
      || f.endsWith('_test.cc')));
  assert.deepEqual(unwanted, []);
  // The checkout keeps building from source: the pack leaves no prebuilt behind.
  assert.ok(!fs.existsSync(path.join(root, 'prebuilds')), 'postpack removed prebuilds/');

  const x = path.join(tmp, 'x');
  fs.mkdirSync(x);
  run('tar', ['xzf', tarball, '-C', x, `package/${prebuiltRel}`], tmp);
  const ldd = run('ldd', [path.join(x, 'package', prebuiltRel)], tmp);
  const libs = ldd.trim().split('\n').map((l) => path.basename(l.trim().split(/\s+/)[0]));
  // Linked against an older glibc, where threads and dlopen are libraries
  // of their own.
  const glibc = /^(linux-vdso\.so|libc\.so|libm\.so|libpthread\.so|libdl\.so|ld-linux)/;
  assert.deepEqual(libs.filter((l) => !glibc.test(l)), [], ldd);
  // Both Linux addons load on glibc 2.28 and newer.
  for (const rel of LINUX_PREBUILT) {
    run('tar', ['xzf', tarball, '-C', x, `package/${rel}`], tmp);
    const versions = run('objdump', ['-T', path.join(x, 'package', rel)], tmp).match(/GLIBC_[0-9.]+/g) || [];
    const newest = versions.map((v) => v.slice(6)).sort((a, b) => a.localeCompare(b, 'en', { numeric: true })).pop();
    assert.ok(newest.localeCompare('2.28', 'en', { numeric: true }) <= 0, `${rel} needs glibc ${newest}`);
  }
  // The Windows files import Windows' own DLLs only, and the addon node.exe.
  for (const rel of [WIN_ADDON, WIN_DLL]) {
    run('tar', ['xzf', tarball, '-C', x, `package/${rel}`], tmp);
    // -p prints the relocations too: megabytes.
    const dump = spawnSync(MINGW_OBJDUMP, ['-p', path.join(x, 'package', rel)], { encoding: 'utf8', maxBuffer: 256 << 20 });
    assert.equal(dump.status, 0, dump.stderr);
    const dlls = [...dump.stdout.matchAll(/DLL Name:\s*(\S+)/g)].map((m) => m[1].toLowerCase());
    assert.ok(dlls.includes('kernel32.dll'), `${rel}: ${dlls}`);
    assert.equal(dlls.includes('node.exe'), rel === WIN_ADDON, `${rel}: ${dlls}`);
    assert.deepEqual(dlls.filter((d) => /^lib|openssl|crypto|ssl/.test(d)), [], `${rel} imports ${dlls}`);
    t.diagnostic(`${rel}: ${(fs.statSync(path.join(x, 'package', rel)).size / 1048576).toFixed(1)} MiB, imports ${dlls.join(' ')}`);
  }
  // The figures the README leaves to this test.
  const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;
  const unpacked = run('tar', ['tzvf', tarball], tmp).trim().split('\n')
    .reduce((sum, line) => sum + Number(line.trim().split(/\s+/)[2] || 0), 0);
  t.diagnostic(`tarball ${mb(fs.statSync(tarball).size)}, ${packedFiles.length} files, ${mb(unpacked)} unpacked`);
  for (const rel of PREBUILT) t.diagnostic(`${rel} ${mb(fs.statSync(path.join(x, 'package', rel)).size)}`);
});

test('the prebuild check refuses a Windows addon that imports DLLs other than Windows\' own and node.exe, or exports more than its entry points', {
  skip: !which(MINGW_CXX) && `needs ${MINGW_CXX}`,
}, () => {
  const dir = fs.mkdtempSync(path.join(tmp, 'win-'));
  fs.writeFileSync(path.join(dir, 'x.cc'), '#include <string>\nextern "C" __declspec(dllexport) int f(const char* s) { return int(std::string(s).size()); }\n');
  const cases = [
    // The C++ runtime left dynamic: libstdc++-6.dll and libgcc_s_seh-1.dll.
    [[], /^prebuild: \S+x\.node imports DLLs that are not Windows' own: (\S+ )*libstdc\+\+-6\.dll/],
    // Linked in, but a function of its own exported beside Node-API's.
    [['-static'], /^prebuild: \S+x\.node exports more than its own functions: f\n/],
  ];
  for (const [flags, message] of cases) {
    run(MINGW_CXX, ['-shared', '-O1', ...flags, '-o', 'x.node', 'x.cc'], dir);
    const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--check', path.join(dir, 'x.node')],
      { encoding: 'utf8' });
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stderr, message);
    assert.doesNotMatch(r.stderr, /KERNEL32|msvcrt/i);
  }
});

test('the prebuild check refuses an addon that needs a glibc newer than 2.28 and names the newest', {
  skip: !fs.existsSync(path.join(buildDir, 'jsbind.node')) && 'needs a build tree',
}, () => {
  // The checkout's own build links this machine's glibc (2.34 and newer).
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), '--check', path.join(buildDir, 'jsbind.node')],
    { encoding: 'utf8' });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.match(r.stderr, /^prebuild: \S+jsbind\.node needs glibc 2\.(3[2-9]|[4-9]\d), newer than 2\.28: .*@GLIBC_2\.3\d/);
});

test('installed without build tools: the prebuilt addon from require, import, the bin and TypeScript', (t) => {
  const env = cleanEnv({ PATH: hiddenPath });
  for (const tool of BUILD_TOOLS) assert.equal(which(tool, env), null, `${tool} is hidden`);

  app = path.join(tmp, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const install = ['install', '--foreground-scripts', '--no-audit', '--no-fund', tarball];
  // The dependencies normally come from the local cache; only a cold cache
  // goes to the registry.
  let r = spawnSync('npm', [...install, '--offline'], { cwd: app, env, encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) r = spawnSync('npm', [...install, '--prefer-offline'], { cwd: app, env, encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout + r.stderr, /gateway-client: using the prebuilt addon prebuilds\/linux-x64\/jsbind\.node/);
  const pkgDir = path.join(app, 'node_modules', 'gateway-client');
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')), 'nothing was built');
  // With the prebuilt addon nothing else is fetched: the Node-API headers
  // are only a source build's.
  assert.deepEqual(fs.readdirSync(path.join(app, 'node_modules')).filter((f) => !f.startsWith('.')), ['gateway-client']);
  const du = spawnSync('du', ['-sk', path.join(app, 'node_modules')], { encoding: 'utf8' });
  if (du.status === 0) t.diagnostic(`node_modules after the install: ${(Number(du.stdout.split(/\s/)[0]) / 1024).toFixed(1)} MiB`);

  fs.writeFileSync(path.join(app, 'cjs.js'), `
    const m = require('gateway-client');
    let ctor;
    try { new m.RadiusLoginState(); } catch (e) { ctor = e.message; }
    const err = new m.GatewayClientError(7, 'x');
    console.log(JSON.stringify({
      keys: Object.keys(m),
      status: new m.GatewayClient({ logLevel: 3 }).getStatus(),
      err: [err.code, err.message, err instanceof m.GatewayClientError, err instanceof Error],
      ctor,
    }));`);
  assert.deepEqual(JSON.parse(run(process.execPath, ['cjs.js'], app, { env })), {
    keys: ['GatewayClient', 'GatewayClientError', 'RadiusLoginState', 'codes'],
    status: {
      proxyRunning: false, proxyAddress: null, directConn: true, activeGatewayName: null, gatewaysStatus: null,
    },
    err: [7, 'x', true, false],
    ctor: "can't be created manually",
  });

  fs.writeFileSync(path.join(app, 'esm.mjs'), `
    import { createRequire } from 'node:module';
    import entry, { GatewayClient, GatewayClientError, RadiusLoginState } from 'gateway-client';
    const cjs = createRequire(import.meta.url)('gateway-client');
    const st = new GatewayClient({ logLevel: 3 }).getStatus();
    console.log(JSON.stringify({
      same: [GatewayClient === cjs.GatewayClient, GatewayClientError === cjs.GatewayClientError,
        RadiusLoginState === cjs.RadiusLoginState, entry === cjs],
      proxyRunning: st.proxyRunning,
    }));`);
  assert.deepEqual(JSON.parse(run(process.execPath, ['esm.mjs'], app, { env })),
    { same: [true, true, true, true], proxyRunning: false });

  // The bin is linked, executable, and finds the addon of its own package.
  const bin = path.join(app, 'node_modules', '.bin', 'gwclient');
  const pkgVersion = require('../../package.json').version;
  assert.equal(run(bin, ['--version'], app, { env }), `gwclient ${pkgVersion}\n`);
  assert.match(run(bin, ['--help'], app, { env }), /gwclient test/);
  const table = run(bin, ['test', '--gateway', 'gw=127.0.0.1:1', '--timeout', '300', '--log-level', '3'], app, { status: 1, env });
  assert.match(table, /^gw +127\.0\.0\.1:1 +unavailable +- +- +dial tcp 127\.0\.0\.1:1: connect: connection refused$/m);

  // The shipped emulator, as an app's own tests would use it (the README's examples).
  const examples = README_EXAMPLE_TESTS.map((code, i) => {
    fs.writeFileSync(path.join(app, `emu${i}.test.js`), code);
    return `emu${i}.test.js`;
  });
  // Without the runner's own context variable, the child reports as a test run of its own.
  const { NODE_TEST_CONTEXT, ...ownEnv } = cleanEnv();
  const emu = spawnSync(process.execPath, ['--test', ...examples], { cwd: app, env: ownEnv, encoding: 'utf8', timeout: 60000 });
  assert.equal(emu.status, 0, `${emu.stdout}\n${emu.stderr}`);
  assert.match(emu.stdout, new RegExp(`^# pass ${examples.length}$`, 'm'));

  if (!haveTsc) return;
  // Types resolve through the installed package's "exports", for an ES module
  // and for a CommonJS module alike.
  fs.writeFileSync(path.join(app, 'app.mts'), `
    import entry, { GatewayClient, type GatewayStatus, type RadiusLoginResult } from 'gateway-client';
    export async function check(): Promise<number> {
      const client: GatewayClient = new entry.GatewayClient({ logLevel: 3 });
      const statuses: GatewayStatus[] = await client.testGateways({ gateways: [{ address: '127.0.0.1:1' }] });
      const r: RadiusLoginResult = await client.loginRadius('alice');
      // @ts-expect-error the port is a string
      await client.startProxy({ localHost: '127.0.0.1', localPort: 1 });
      return statuses.length + r.resultType;
    }`);
  fs.writeFileSync(path.join(app, 'emu.mts'), `
    import { GatewayEmulator, sharedCerts, type ReceivedRequest } from 'gateway-client/emulator';
    export async function check(): Promise<string> {
      const gw = new GatewayEmulator({ name: 'eu', certs: sharedCerts(), script: { status: { mode: 'silent' } } });
      await gw.start();
      const seen: ReceivedRequest[] = gw.requests;
      // @ts-expect-error unknown certificate names are refused
      new GatewayEmulator({ cert: 'nope' });
      await gw.stop();
      return gw.address + seen.length;
    }`);
  fs.writeFileSync(path.join(app, 'app.cts'), `
    import gw = require('gateway-client');
    export function make(): gw.GatewayClientError {
      new gw.GatewayClient({}).lockGateway(null);
      return new gw.GatewayClientError(1, 'x');
    }`);
  fs.writeFileSync(path.join(app, 'control.mts'), `
    import { GatewayClient } from 'gateway-client';
    import { serve, type ControlServer } from 'gateway-client/control';
    export async function check(client: GatewayClient): Promise<string | null> {
      const control: ControlServer = await serve(client, { port: 0, bypass: ['*.lan'] });
      control.log(1, 'line');
      // @ts-expect-error the secret is a string
      await serve(client, { secret: 42 });
      await control.close();
      return control.url;
    }`);
  run(process.execPath, [tsc, ...TSC_FLAGS, 'app.mts', 'app.cts', 'emu.mts', 'control.mts'], app, { env });
});

test('every other JavaScript example of the README and docs/ runs as written in the installed app', {
  skip: (!isRoot || !which('unshare') || !which('script') || !which('ip'))
    && 'needs root, unshare, script and ip for a network namespace of its own',
}, async (t) => {
  // The program and the fragments use fixed ports and the README's gateway
  // names: they run in a network namespace of their own whose hosts file
  // maps those names to its loopback.
  let program = '-';
  const fragments = [];
  DOC_EXAMPLES.forEach((b, i) => {
    if (b.kind === 'test') return;
    if (b.awaitUsing && !haveAwaitUsing()) {
      t.diagnostic(`${b.where}: \`await using\` is not syntax on Node ${process.version}: type-checked only`);
      return;
    }
    const file = `doc${i}.js`;
    fs.writeFileSync(path.join(app, file), b.kind === 'program' ? b.code : wrapFragment(b.code));
    if (b.kind === 'program') program = file;
    else fragments.push({ file, where: b.where });
  });
  assert.notEqual(program, '-', 'the README has its program');
  const hosts = path.join(tmp, 'hosts');
  fs.writeFileSync(hosts, '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 gw-eu.example.net\n127.0.0.2 gw-us.example.net\n');
  const child = path.join(__dirname, 'helpers', 'doc-examples-child.js');
  const r = await runCommand('unshare', ['-mn', 'sh', '-c', 'ip link set lo up && mount --bind "$0" /etc/hosts && exec "$@"',
    hosts, process.execPath, child, app, program, ...fragments.map((f) => f.file)], { deadlineMs: 90000, env: cleanEnv() });
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  // The program tested both gateways, logged in through the challenge,
  // printed the proxy's address and exited 0 at Ctrl-C.
  assert.equal(r.result.program.code, 0, r.result.program.output);
  assert.match(r.result.program.output, /^(eu|us) ok /m);
  assert.match(r.result.program.output, /curl --socks5-hostname 127\.0\.0\.1:\d+ https:\/\/example\.org\//);
  assert.deepEqual(r.result.fragments.map((f, i) => [fragments[i].where, f.error]),
    fragments.map((f) => [f.where, null]));
});

test('the README\'s `await using` type-checks for targets from es2020', { skip: !haveTsc && 'needs typescript' }, () => {
  const blocks = DOC_EXAMPLES.filter((b) => b.awaitUsing);
  assert.ok(blocks.length > 0, 'the README shows `await using`');
  fs.writeFileSync(path.join(app, 'using.mts'), `import { GatewayClient } from 'gateway-client';
export async function check(): Promise<void> {
${blocks.map((b) => b.code).join('\n')}
}
`);
  const env = cleanEnv({ PATH: hiddenPath });
  for (const target of ['es2020', 'es2022', 'esnext']) {
    run(process.execPath, [tsc, ...TSC_FLAGS.slice(0, -1), target, 'using.mts'], app, { env });
  }
});

test('without a prebuilt addon that fits, the install builds from source; missing tools are named', () => {
  // Asked for a source build on the machine without tools: the fallback runs
  // and stops at once with the list of what is missing.
  const pkgDir = path.join(app, 'node_modules', 'gateway-client');
  const r = spawnSync(process.execPath, [path.join(pkgDir, 'scripts', 'install.js')], {
    cwd: pkgDir, env: cleanEnv({ PATH: hiddenPath, GW_BUILD_FROM_SOURCE: '1' }), encoding: 'utf8', timeout: 60000,
  });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  // Headers are looked up through the compiler, so without one they are not
  // named as missing, only as what to check next.
  assert.match(r.stderr, /^gateway-client: cannot build the native addon from source; missing: cmake \(cmake\), make \(make\), g\+\+ \(a C\+\+ compiler\)\nInstall with: (sudo )?apt-get install -y cmake make g\+\+\nWithout a compiler the headers and libraries could not be checked; they come from: libssl-dev nlohmann-json3-dev\n$/);
  assert.ok(!fs.existsSync(path.join(pkgDir, 'build')));
});

test('the installed sources configure with the options of the install build', {
  skip: !which('cmake') && 'needs cmake',
}, () => {
  const pkgDir = path.join(app, 'node_modules', 'gateway-client');
  // The Node-API headers as the source build fetches them (from the local
  // cache here), then the options scripts/build.js passes; configure only:
  // no compile.
  const out = run(process.execPath, [path.join(pkgDir, 'scripts', 'node-api-deps.js')], pkgDir);
  const modules = out.trim().split('\n').pop();
  assert.equal(modules, path.join(pkgDir, 'build-deps', 'node_modules'));
  run('cmake', ['-S', pkgDir, '-B', path.join(tmp, 'configure'), '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], app,
    { env: cleanEnv({ NODE_PATH: modules }) });
});

test('the C library installs into a prefix and a C program builds against it with pkg-config', {
  skip: (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt')) || !which('pkg-config') || !which('cc'))
    && 'needs a build tree, pkg-config and cc',
}, () => {
  const prefix = path.join(tmp, 'prefix');
  run('cmake', ['--install', buildDir, '--prefix', prefix], root);
  const env = cleanEnv({ PKG_CONFIG_PATH: path.join(prefix, 'lib', 'pkgconfig') });
  const version = require('../../package.json').version;
  assert.equal(run('pkg-config', ['--modversion', 'gwclient'], tmp, { env }).trim(), version);
  // The library names its OpenSSL itself: a caller needs no OpenSSL .pc file.
  assert.equal(run('pkg-config', ['--print-requires', '--print-requires-private', 'gwclient'], tmp, { env }).trim(), '');
  const lib = path.join(prefix, 'lib', `libgwclient.so.${version}`);
  assert.ok(fs.existsSync(lib), 'versioned library installed');
  assert.equal(fs.readlinkSync(path.join(prefix, 'lib', 'libgwclient.so')), `libgwclient.so.${version.split('.')[0]}`);
  assert.match(run('objdump', ['-p', lib], tmp), new RegExp(`SONAME +libgwclient\\.so\\.${version.split('.')[0]}\\n`));
  assert.ok(fs.existsSync(path.join(prefix, 'include', 'libgwclient.h')));

  const flags = run('pkg-config', ['--cflags', '--libs', 'gwclient'], tmp, { env }).trim().split(/\s+/);
  const exe = path.join(tmp, 'cprog');
  run('cc', ['-std=c99', '-Wall', '-Werror', '-o', exe, path.join(root, 'test', 'c', 'installed.c'), ...flags], tmp, { env });
  const out = run(exe, [], tmp, { env: cleanEnv({ LD_LIBRARY_PATH: path.join(prefix, 'lib') }) });
  assert.equal(out, fs.readFileSync(path.join(root, 'test', 'c', 'installed.out'), 'utf8'));
});

test('a source build with the JSON headers hidden stops before CMake with one message', {
  skip: (!isRoot || !which('unshare')) && 'needs root and unshare to hide a system package',
}, (t) => {
  // A private mount namespace covers /usr/include/nlohmann with an empty
  // directory, as on a machine without nlohmann-json3-dev.
  const scratch = path.join(tmp, 'nobuild');
  const r = spawnSync('unshare', ['-m', 'sh', '-c',
    'mount -t tmpfs none /usr/include/nlohmann && exec "$0" scripts/build.js', process.execPath], {
    cwd: root, env: cleanEnv({ GW_BUILD_DIR: scratch }), encoding: 'utf8', timeout: 60000,
  });
  if (r.status !== 1 && /unshare|mount/.test(r.stderr)) {
    t.skip(`cannot hide the package here: ${r.stderr.trim()}`);
    return;
  }
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, 'gateway-client: cannot build the native addon from source; missing: nlohmann-json3-dev (nlohmann/json.hpp)\n'
    + 'Install with: apt-get install -y nlohmann-json3-dev\n');
  assert.ok(!fs.existsSync(scratch), 'CMake never ran');
});
