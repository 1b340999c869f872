#!/usr/bin/env node
// The older Debian system the prebuilt addons are linked against, so that
// they load on every glibc from the oldest one Node's official builds run on
// (2.28). Its C library (2.31) comes from Debian's archive through
// debootstrap; the few symbols it has newer than 2.28 are pinned back in
// binding/compat/glibc_compat.c. It lives in a cache outside the checkout
// (GW_CACHE_DIR, else ~/.cache/gateway-client) and is made once per
// architecture: a full root for x64 (the platform test also runs node inside
// it), only the unpacked C library for arm64 (nothing arm64 runs in it).
//
//   node scripts/sysroot.js [x64|arm64 ...]   make them (needs root and debootstrap)
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SUITE = 'bullseye';
const MIRROR = 'http://deb.debian.org/debian';
const ARCHES = {
  x64: { deb: 'amd64', triple: 'x86_64-linux-gnu' },
  arm64: { deb: 'arm64', triple: 'aarch64-linux-gnu' },
};

function cacheDir() {
  return process.env.GW_CACHE_DIR || path.join(os.homedir(), '.cache', 'gateway-client');
}

function sysrootDir(arch) {
  return path.join(cacheDir(), 'sysroots', `${SUITE}-${arch}`);
}

function fail(text) {
  process.stderr.write(`sysroot: ${text}\n`);
  process.exit(1);
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (r.status !== 0) fail(`${cmd} ${args.slice(0, 3).join(' ')} … failed (${r.error ? r.error.message : `exit ${r.status}`})`);
}

// The linker follows a library's symbolic links on the build machine: an
// absolute link (/lib/…/ld-2.31.so) would lead out of the sysroot, so each
// becomes relative, which also works inside the root.
function relativeLinks(top, dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      relativeLinks(top, p);
    } else if (e.isSymbolicLink()) {
      const target = fs.readlinkSync(p);
      if (!path.isAbsolute(target)) continue;
      fs.unlinkSync(p);
      fs.symlinkSync(path.relative(path.dirname(p), path.join(top, target)), p);
    }
  }
}

// Returns the sysroot for `arch`, making it first when it is not there yet.
function ensure(arch) {
  const a = ARCHES[arch];
  if (!a) fail(`no sysroot for the architecture ${arch}`);
  const dir = sysrootDir(arch);
  const stamp = path.join(dir, '.gateway-client-sysroot');
  if (fs.existsSync(stamp)) return dir;
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const have = spawnSync('sh', ['-c', 'command -v debootstrap'], { stdio: 'ignore' }).status === 0;
  if (!isRoot || !have) {
    fail(`the ${SUITE} ${a.deb} sysroot ${dir} is missing; making it needs root and debootstrap `
      + `(apt-get install -y debootstrap; then, as root, node scripts/sysroot.js ${arch})`);
  }
  // A half-made one from an interrupted run is started again.
  const tmp = `${dir}.tmp`;
  fs.rmSync(tmp, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  console.log(`sysroot: making the ${SUITE} ${a.deb} sysroot in ${dir}`);
  const pkgs = '--include=libc6-dev,linux-libc-dev';
  if (arch === 'x64' && os.arch() === 'x64') {
    run('debootstrap', ['--variant=minbase', pkgs, SUITE, tmp, MIRROR]);
  } else {
    // Another architecture's packages are only fetched and unpacked: headers
    // and libraries to link against, nothing to run.
    run('debootstrap', ['--foreign', `--arch=${a.deb}`, '--variant=minbase', pkgs, SUITE, tmp, MIRROR]);
    const debs = path.join(tmp, 'var', 'cache', 'apt', 'archives');
    for (const f of fs.readdirSync(debs).filter((n) => n.endsWith('.deb'))) run('dpkg-deb', ['-x', path.join(debs, f), tmp]);
  }
  relativeLinks(tmp, path.join(tmp, 'usr'));
  fs.writeFileSync(path.join(tmp, '.gateway-client-sysroot'), `${SUITE} ${a.deb}\n`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.renameSync(tmp, dir);
  return dir;
}

module.exports = { ARCHES, SUITE, cacheDir, sysrootDir, ensure };

if (require.main === module) {
  const arches = process.argv.slice(2);
  for (const arch of arches.length ? arches : Object.keys(ARCHES)) console.log(ensure(arch));
}
