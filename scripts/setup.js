#!/usr/bin/env node
// Sets up a checkout on a fresh Debian machine: installs the system packages
// that the build and the tests need and are missing (as root, or through
// sudo), then runs `npm ci`, which builds everything. System packages are
// installed here, on the user's explicit request, never from `npm install`.
//
//   npm run setup            packages, then npm ci
//   npm run setup -- --no-ci packages only
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const prereqs = require('./prereqs');

const root = path.resolve(__dirname, '..');
const skipCi = process.argv.includes('--no-ci');

function run(cmd, args, env) {
  console.log(`setup: ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: env || process.env });
  return r.status === 0;
}

function fail(text) {
  process.stderr.write(`setup: ${text}\n`);
  process.exit(1);
}

const missing = prereqs.check({ withTests: true, forTests: true });
if (missing.length === 0) {
  console.log('setup: every system package the build and the tests need is installed');
} else {
  const pkgs = missing.map((m) => m.pkg);
  console.log(`setup: missing system packages: ${pkgs.join(' ')}`);
  if (!prereqs.onPath('apt-get')) {
    fail(`no apt-get here; install the equivalents of: ${pkgs.join(' ')}`);
  }
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  let prefix = [];
  if (!isRoot) {
    if (!prereqs.onPath('sudo')) fail(`not root and no sudo; as root run: apt-get install -y ${pkgs.join(' ')}`);
    prefix = ['sudo'];
  }
  const apt = (args) => (prefix.length ? run(prefix[0], ['apt-get', ...args], { ...process.env, DEBIAN_FRONTEND: 'noninteractive' })
    : run('apt-get', args, { ...process.env, DEBIAN_FRONTEND: 'noninteractive' }));
  // Another architecture's packages (name:arch) need that architecture known
  // to dpkg first.
  for (const arch of new Set(pkgs.filter((p) => p.includes(':')).map((p) => p.split(':')[1]))) {
    const ok = prefix.length ? run(prefix[0], ['dpkg', '--add-architecture', arch]) : run('dpkg', ['--add-architecture', arch]);
    if (!ok) fail(`dpkg --add-architecture ${arch} failed`);
  }
  // A fresh machine's package lists may be missing or stale.
  if (!apt(['update', '-qq'])) fail('apt-get update failed');
  if (!apt(['install', '-y', '-qq', ...pkgs])) fail(`apt-get install failed for: ${pkgs.join(' ')}`);
  const still = prereqs.check({ withTests: true, forTests: true });
  if (still.length > 0) fail(`still missing after the install: ${still.map((m) => `${m.pkg} (${m.what})`).join(', ')}`);
}

if (!skipCi) {
  // The npm that runs this script, else the one on PATH.
  const npmCli = process.env.npm_execpath;
  const ok = npmCli ? run(process.execPath, [npmCli, 'ci', '--no-audit', '--no-fund'])
    : run('npm', ['ci', '--no-audit', '--no-fund']);
  if (!ok) fail('npm ci failed');
}
