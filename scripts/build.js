#!/usr/bin/env node
// Configures and builds the engine, the C library, the C++ tests and the
// addon with CMake. Everything comes from installed packages: nothing is
// downloaded here. What the build needs is checked first, so that a missing
// package is named in one message instead of surfacing as a CMake error.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const prereqs = require('./prereqs');
const nodeApiDeps = require('./node-api-deps');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.GW_BUILD_DIR || path.join(root, 'build');
const jobs = process.env.GW_BUILD_JOBS || String(Math.max(1, Math.min(os.cpus().length, 16)));
const extra = (process.env.GW_CMAKE_ARGS || '').split(' ').filter(Boolean);

function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (r.status !== 0) {
    process.stderr.write(`gateway-client: ${cmd} ${args[0]} failed (${r.error ? r.error.message : `exit ${r.status}`})\n`);
    process.exit(r.status || 1);
  }
}

const withTests = fs.existsSync(path.join(root, 'test', 'cpp')) && !extra.includes('-DGW_BUILD_TESTS=OFF');
const found = prereqs.check({ withTests });
const missing = found.filter((m) => !m.unchecked);
const unchecked = found.filter((m) => m.unchecked);
if (found.length > 0) {
  process.stderr.write(
    `gateway-client: cannot build the native addon from source; missing: ${missing.map((m) => `${m.pkg} (${m.what})`).join(', ')}\n`
    + `Install with: ${prereqs.installCommand(missing)}\n`
    + (unchecked.length
      ? `Without a compiler the headers and libraries could not be checked; they come from: ${unchecked.map((m) => m.pkg).join(' ')}\n`
      : ''));
  process.exit(1);
}

// CMake asks node where the Node-API headers are (cmake/NodeAddon.cmake).
const env = { ...process.env };
if (!extra.includes('-DGW_BUILD_ADDON=OFF')) {
  const modules = nodeApiDeps.ensure(root);
  if (modules) env.NODE_PATH = [modules, process.env.NODE_PATH].filter(Boolean).join(path.delimiter);
}
run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', ...extra], env);
run('cmake', ['--build', buildDir, '-j', jobs], env);
