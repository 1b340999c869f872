'use strict';
// The package as users get it: `npm pack`, then an install into a scratch
// project, used from CommonJS, from an ES module, through the gwclient bin and
// from TypeScript; and the declarations checked against test/types/usage.ts.
//
// The install skips the package's build script (a full engine build takes
// minutes); the addon built in this tree is copied to where the installed
// package looks for it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
const builtAddon = process.env.GW_ADDON_PATH || path.join(root, 'build', 'jsbind.node');
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const TSC_FLAGS = ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022'];

const haveTsc = fs.existsSync(tsc);
const haveAddon = fs.existsSync(builtAddon);
const haveCmake = spawnSync('cmake', ['--version']).status === 0;

// The example test of the README's "Testing your app with the emulator",
// which must work as written in an app that installed the package.
const README_EXAMPLE_TEST = (() => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = readme.split('## Testing your app with the emulator')[1] || '';
  const m = /```js\n([\s\S]*?)```/.exec(section);
  return m ? m[1] : 'throw new Error("no example in the README");';
})();

let tmp;
let tarball;
let packedFiles;
let app;

// npm's own environment (under `npm test`) must not leak into the scratch
// project's npm, and the installed package must find its addon by itself.
function cleanEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^npm_/i.test(k) && k !== 'GW_ADDON_PATH' && k !== 'INIT_CWD') env[k] = v;
  }
  return env;
}

function run(cmd, args, cwd, { status = 0 } = {}) {
  const r = spawnSync(cmd, args, { cwd, env: cleanEnv(), encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, status, `${cmd} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

test.before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gwclient-pack-'));
  const [info] = JSON.parse(execFileSync(npm, ['pack', '--json', '--ignore-scripts', '--pack-destination', tmp],
    { cwd: root, env: cleanEnv(), encoding: 'utf8', timeout: 60000 }));
  tarball = path.join(tmp, info.filename);
  packedFiles = info.files.map((f) => f.path);
});

test.after(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the tarball holds the entry points and the sources to build from, nothing built or test-only', () => {
  for (const f of ['package.json', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'bin/gwclient.js',
    'bin/lib/main.js', 'CMakeLists.txt', 'cmake/NodeAddon.cmake', 'scripts/build.js',
    'cmd/libgwclient/libgwclient.h']) {
    assert.ok(packedFiles.includes(f), `${f} is packed`);
  }
  for (const dir of ['binding/', 'cmd/', 'internal/', 'pkg/']) {
    assert.ok(packedFiles.some((f) => f.startsWith(dir) && f.endsWith('.cc')), `${dir} sources are packed`);
  }
  // The gateway emulator and its certificate helper are shipped for apps' own tests.
  const shipped = ['emulator/index.js', 'emulator/index.d.ts', 'test/emulator/gateway-emulator.js', 'test/emulator/certs.js'];
  for (const f of shipped) assert.ok(packedFiles.includes(f), `${f} is packed`);
  const unwanted = packedFiles.filter((f) => !shipped.includes(f)
    && (/^(build[^/]*|node_modules|test|bench|fuzz|\.ci)\//.test(f) || f.endsWith('.node') || f.endsWith('_test.cc')));
  assert.deepEqual(unwanted, []);
});

test('installed package: require, import, the gwclient bin and TypeScript', { skip: !haveAddon && 'no built addon' }, () => {
  app = path.join(tmp, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const install = ['install', '--ignore-scripts', '--no-audit', '--no-fund', tarball];
  // The dependencies normally come from the local cache; only a cold cache
  // goes to the registry.
  const offline = spawnSync(npm, [...install, '--offline'], { cwd: app, env: cleanEnv(), encoding: 'utf8', timeout: 60000 });
  if (offline.status !== 0) run(npm, [...install, '--prefer-offline'], app);
  const pkgDir = path.join(app, 'node_modules', 'gateway-client');
  fs.mkdirSync(path.join(pkgDir, 'build'));
  fs.copyFileSync(builtAddon, path.join(pkgDir, 'build', 'jsbind.node'));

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
  assert.deepEqual(JSON.parse(run(process.execPath, ['cjs.js'], app)), {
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
  assert.deepEqual(JSON.parse(run(process.execPath, ['esm.mjs'], app)),
    { same: [true, true, true, true], proxyRunning: false });

  // The bin is linked, executable, and finds the addon of its own package.
  const bin = path.join(app, 'node_modules', '.bin', 'gwclient');
  const pkgVersion = require('../../package.json').version;
  assert.equal(run(bin, ['--version'], app), `gwclient ${pkgVersion}\n`);
  const table = run(bin, ['test', '--gateway', 'gw=127.0.0.1:1', '--timeout', '300', '--log-level', '3'], app, { status: 1 });
  assert.match(table, /^gw +127\.0\.0\.1:1 +unavailable +- +- +dial tcp 127\.0\.0\.1:1: connect: connection refused$/m);

  // The shipped emulator, as an app's own test would use it (the README's example).
  fs.writeFileSync(path.join(app, 'emu.test.js'), README_EXAMPLE_TEST);
  // Without the runner's own context variable, the child reports as a test run of its own.
  const { NODE_TEST_CONTEXT, ...ownEnv } = cleanEnv();
  const emu = spawnSync(process.execPath, ['--test', 'emu.test.js'], { cwd: app, env: ownEnv, encoding: 'utf8', timeout: 60000 });
  assert.equal(emu.status, 0, `${emu.stdout}\n${emu.stderr}`);
  assert.match(emu.stdout, /^# pass 1$/m);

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
  run(tsc, [...TSC_FLAGS, 'app.mts', 'app.cts', 'emu.mts'], app);
});

test('the declarations describe the API: test/types/usage.ts compiles under --strict', { skip: !haveTsc && 'typescript is not installed' }, () => {
  // usage.ts imports 'gateway-client', which resolves to this package itself
  // through its "exports"; its @ts-expect-error lines fail the compile if a
  // misuse is let through.
  run(tsc, [...TSC_FLAGS, path.join('test', 'types', 'usage.ts')], root);
});

test('the installed sources configure with the options of the install build', {
  skip: (!haveCmake || !haveAddon) && 'needs cmake and the installed package',
}, () => {
  const pkgDir = path.join(app, 'node_modules', 'gateway-client');
  // The options scripts/build.js passes; configure only: no compile.
  run('cmake', ['-S', pkgDir, '-B', path.join(tmp, 'configure'), '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], app);
});
