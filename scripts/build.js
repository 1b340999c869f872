#!/usr/bin/env node
// Configures and builds the engine, the C library, the C++ tests and the
// addon with CMake. Everything comes from installed packages: nothing is
// downloaded here.
'use strict';
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.GW_BUILD_DIR || path.join(root, 'build');
const jobs = process.env.GW_BUILD_JOBS || String(Math.max(1, Math.min(os.cpus().length, 16)));
const extra = (process.env.GW_CMAKE_ARGS || '').split(' ').filter(Boolean);

function run(cmd, args) {
  execFileSync(cmd, args, { cwd: root, stdio: 'inherit' });
}

run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', ...extra]);
run('cmake', ['--build', buildDir, '-j', jobs]);
