#!/usr/bin/env node
// Builds the addon that the package carries prebuilt, for this machine's
// platform: prebuilds/<platform>-<arch>/jsbind.node. It is a Node-API addon
// (any Node with that Node-API level loads it) linked with OpenSSL and the
// C++ runtime inside, so it needs nothing of the system but its C library;
// this is checked here. Run by `npm pack` (prepack); `postpack` removes it
// again, so that a checkout always builds from source.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const outDir = path.join(root, 'prebuilds', target);
const out = path.join(outDir, 'jsbind.node');

if (process.argv.includes('--clean')) {
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  process.exit(0);
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...opts });
  if (r.status !== 0) {
    process.stderr.write(`prebuild: ${cmd} ${args.join(' ')} failed\n`);
    process.exit(1);
  }
  return r;
}

const buildDir = process.env.GW_PREBUILD_DIR || path.join(root, 'build-prebuild');
const jobs = process.env.GW_BUILD_JOBS || String(Math.max(1, Math.min(os.cpus().length, 16)));
run(process.execPath, [path.join(__dirname, 'build.js')], {
  env: {
    ...process.env,
    GW_BUILD_DIR: buildDir,
    GW_BUILD_JOBS: jobs,
    GW_CMAKE_ARGS: '-DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF',
  },
});
fs.mkdirSync(outDir, { recursive: true });
run('strip', ['--strip-unneeded', '-o', out, path.join(buildDir, 'jsbind.node')]);

// Only the C library (and the kernel's vDSO) may be needed at load time.
const ldd = spawnSync('ldd', [out], { encoding: 'utf8' });
if (ldd.status === 0) {
  const libs = ldd.stdout.split('\n').map((l) => l.trim().split(/\s+/)[0]).filter(Boolean);
  const extra = libs.filter((l) => !/^(linux-vdso\.so|libc\.so|libm\.so|\/lib64\/ld-linux|ld-linux)/.test(path.basename(l)));
  if (extra.length > 0) {
    process.stderr.write(`prebuild: ${out} needs more than the C library: ${extra.join(' ')}\n`);
    process.exit(1);
  }
}
// The newest glibc symbol version it uses is the oldest glibc it loads on.
const dyn = spawnSync('objdump', ['-T', out], { encoding: 'utf8' });
const glibc = (dyn.stdout || '').match(/GLIBC_[0-9.]+/g) || [];
const newest = glibc.map((v) => v.slice(6)).sort((a, b) => a.localeCompare(b, 'en', { numeric: true })).pop();
console.log(`prebuild: ${path.relative(root, out)} (${(fs.statSync(out).size / 1048576).toFixed(1)} MiB`
  + `${newest ? `, needs glibc ${newest} or newer` : ''})`);
