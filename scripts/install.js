#!/usr/bin/env node
// The package's install step. An installed package carries a prebuilt addon
// for its usual platform (prebuilds/<platform>-<arch>/jsbind.node); when that
// one loads here it is used and nothing is compiled. Otherwise, or when asked
// (`npm install --build-from-source`, or GW_BUILD_FROM_SOURCE=1), the addon is
// built from the sources in the package. A checkout always builds from
// source.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'jsbind.node');

function wanted() {
  const flag = (v) => v !== undefined && v !== '' && v !== 'false' && v !== '0';
  if (flag(process.env.GW_BUILD_FROM_SOURCE) || flag(process.env.npm_config_build_from_source)) return 'asked';
  if (fs.existsSync(path.join(root, '.git'))) return 'checkout';
  if (!fs.existsSync(prebuilt)) return 'no prebuilt addon for this platform';
  // A glibc older than the build machine's, say, fails here and not later
  // inside the application.
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(prebuilt)})`], { encoding: 'utf8' });
  if (r.status !== 0) return `the prebuilt addon does not load here: ${(r.stderr.trim().split('\n')[0] || `exit ${r.status}`)}`;
  return null;
}

const why = wanted();
if (why === null) {
  console.log(`gateway-client: using the prebuilt addon ${path.relative(root, prebuilt)}`);
  process.exit(0);
}
// The sources build with CMake and a Linux toolchain; on Windows the
// prebuilt addon (cross-compiled with mingw-w64) is the only one.
if (process.platform === 'win32' && why !== 'checkout') {
  console.error(`gateway-client: no source build on Windows (${why}); the package's prebuilt addon is for win32-x64`);
  process.exit(1);
}
if (why !== 'checkout' && why !== 'asked') console.log(`gateway-client: building from source (${why})`);
const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { cwd: root, stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
