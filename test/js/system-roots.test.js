'use strict';
// The platform's trusted roots (caCert ''), found on each Linux layout: each
// case runs in a mount namespace whose /etc shows only that layout's bundle
// (an overlay over /etc, and /usr/lib/ssl, the build machine's OpenSSL
// directory, hidden), with SSL_CERT_FILE and SSL_CERT_DIR removed from the
// environment, against a gateway signed by the bundle's CA. Needs root and
// unshare; skipped with the reason otherwise.
//
// GW_ROOTS_RUNNER runs the child with another node instead of this one, and
// GW_ADDON_PATH loads another addon: e.g. a prebuilt arm64 addon under qemu,
//   GW_ADDON_PATH=prebuilds/linux-arm64/jsbind.node \
//   GW_ROOTS_RUNNER="qemu-aarch64-static -L <arm64 root> <arm64 node>"

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { runCommand } = require('./helpers/child-process.js');
const { generateCerts } = require('../emulator/certs');

const CHILD = path.join(__dirname, 'helpers', 'roots-child.js');
const RUNNER = process.env.GW_ROOTS_RUNNER || `"${process.execPath}"`;
const NO_ROOTS = 'tls: no trusted root certificates found (set SSL_CERT_FILE or caCert)';
const UNKNOWN_ISSUER = 'tls: certificate verify failed: unable to get local issuer certificate';

// Shell lines run inside the namespace before node starts: /etc becomes an
// overlay whose changes live in a tmpfs, so the host's files are untouched.
const PREPARE = [
  'set -e',
  'mount --make-rprivate /',
  'mount -t tmpfs tmpfs "$SCRATCH"',
  'mkdir "$SCRATCH/u" "$SCRATCH/w"',
  'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SCRATCH/u,workdir=$SCRATCH/w" /etc',
  'rm -rf /etc/ssl /etc/pki',
  'if [ -d /usr/lib/ssl ]; then mount -t tmpfs tmpfs /usr/lib/ssl; fi',
];

function skipReason() {
  if (process.getuid() !== 0) return 'needs root for mount namespaces';
  const r = spawnSync('unshare', ['-m', 'sh', '-c', [...PREPARE, 'true'].join('\n')], {
    env: { ...process.env, SCRATCH: os.tmpdir() },
    encoding: 'utf8',
  });
  if (r.error || r.status !== 0) return `no mount namespace with an overlay here: ${r.error || r.stderr.trim()}`;
  return null;
}
const SKIP = skipReason();

let dir;
let certs;
let hashName;
test.before(() => {
  if (SKIP) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-roots-'));
  certs = generateCerts();
  fs.writeFileSync(path.join(dir, 'certs.json'), JSON.stringify(certs));
  fs.writeFileSync(path.join(dir, 'ca.pem'), certs.caPem);
  fs.writeFileSync(path.join(dir, 'other.pem'), certs.otherCaPem);
  hashName = `${execFileSync('openssl', ['x509', '-subject_hash', '-noout', '-in', path.join(dir, 'ca.pem')]).toString().trim()}.0`;
  fs.mkdirSync(path.join(dir, 'scratch'));
});
test.after(() => dir && fs.rmSync(dir, { recursive: true, force: true }));

// Runs the child in a namespace where `files` (path in /etc -> 'ca' or
// 'other') are the only roots; `env` is added to an environment without
// SSL_CERT_FILE and SSL_CERT_DIR.
async function runLayout(files, env = {}) {
  const place = Object.entries(files).flatMap(([p, which]) => [
    `mkdir -p "$(dirname '${p}')"`,
    `cp "$DIR/${which}.pem" '${p}'`,
  ]);
  const script = [...PREPARE, ...place, `exec ${RUNNER} "${CHILD}" "$DIR/certs.json"`].join('\n');
  const base = { ...process.env };
  delete base.SSL_CERT_FILE;
  delete base.SSL_CERT_DIR;
  const r = await runCommand('unshare', ['-m', 'sh', '-c', script], {
    baseEnv: base, env: { DIR: dir, SCRATCH: path.join(dir, 'scratch'), ...env }, deadlineMs: 120000,
  });
  const { result } = r;
  assert.ok(result && !result.error, `exit ${r.code} ${r.signal}: ${r.stdout} ${r.stderr.slice(-2000)}`);
  return result;
}

const LAYOUTS = [
  ['Debian, Ubuntu, Arch, Gentoo', { '/etc/ssl/certs/ca-certificates.crt': 'ca' }],
  ['Fedora, RHEL 6', { '/etc/pki/tls/certs/ca-bundle.crt': 'ca' }],
  ['RHEL 7+, CentOS, Rocky', { '/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem': 'ca' }],
  ['openSUSE', { '/etc/ssl/ca-bundle.pem': 'ca' }],
  ['Alpine, Arch style', { '/etc/ssl/cert.pem': 'ca' }],
];

test('each layout\'s bundle verifies its gateway, loaded once', { skip: SKIP || false }, async (t) => {
  for (const [name, files] of LAYOUTS) {
    await t.test(name, async () => {
      const r = await runLayout(files);
      assert.deepEqual(r.status, { connectionStatus: 'ok', reason: null });
      assert.deepEqual(r.lines.filter((l) => l.includes('root')), []);
      console.log(`# ${name}: first test ${r.firstMs.toFixed(1)} ms, next empty test ${r.oneMs.toFixed(3)} ms, 1,000 at once ${r.thousandMs.toFixed(1)} ms`);
    });
  }
});

test('a hashed directory alone verifies too', { skip: SKIP || false }, async () => {
  const r = await runLayout({ [`/etc/ssl/certs/${hashName}`]: 'ca' });
  assert.deepEqual(r.status, { connectionStatus: 'ok', reason: null });
});

test('no roots anywhere: one clear text in the reason and in the log', { skip: SKIP || false }, async () => {
  const r = await runLayout({});
  assert.deepEqual(r.status, { connectionStatus: 'unavailable', reason: NO_ROOTS });
  assert.ok(r.lines.includes(NO_ROOTS), JSON.stringify(r.lines));
});

test('SSL_CERT_FILE wins over the system bundle', { skip: SKIP || false }, async (t) => {
  const system = { '/etc/ssl/certs/ca-certificates.crt': 'other', '/etc/ssl/test-ca.pem': 'ca' };
  await t.test('without it, the bundle of another CA refuses the gateway', async () => {
    assert.deepEqual((await runLayout(system)).status, { connectionStatus: 'unavailable', reason: UNKNOWN_ISSUER });
  });
  await t.test('with it, its CA is trusted', async () => {
    const r = await runLayout(system, { SSL_CERT_FILE: '/etc/ssl/test-ca.pem' });
    assert.deepEqual(r.status, { connectionStatus: 'ok', reason: null });
  });
  await t.test('SSL_CERT_DIR alone is used too', async () => {
    const r = await runLayout({ ...system, [`/etc/ssl/mine/${hashName}`]: 'ca' }, { SSL_CERT_DIR: '/etc/ssl/mine' });
    assert.deepEqual(r.status, { connectionStatus: 'ok', reason: null });
  });
});
