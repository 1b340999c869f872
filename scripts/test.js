#!/usr/bin/env node
// Runs every test: the C++ tests through CTest, then the JavaScript tests
// with node's own test runner. Exits non-zero when any fails.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.GW_BUILD_DIR || path.join(root, 'build');
const jobs = String(Math.max(2, Math.min(os.cpus().length, 8)));

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  return r.status === 0;
}

let ok = true;
if (process.env.GW_SKIP_CTEST !== '1') {
  ok = run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]) && ok;
}
// The package test packs the package, whose prepack step builds the prebuilt
// addon. Building it here first, alone, keeps a full compile from running
// beside the timing-sensitive tests.
if (process.env.GW_SKIP_PREBUILD !== '1') {
  ok = run(process.execPath, [path.join(__dirname, 'prebuild.js')]) && ok;
  run(process.execPath, [path.join(__dirname, 'prebuild.js'), '--clean']);
}
const jsDir = path.join(root, 'test', 'js');
const files = fs.readdirSync(jsDir).filter((f) => f.endsWith('.test.js')).sort()
  .map((f) => path.join('test', 'js', f));
ok = run(process.execPath, ['--expose-gc', '--test', '--test-concurrency=4', ...files]) && ok;
process.exit(ok ? 0 : 1);
