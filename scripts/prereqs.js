'use strict';
// What a source build and the tests need from the system, checked the way the
// build will use it (commands on PATH, headers and libraries the compiler
// finds), each named by the Debian package that provides it.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function onPath(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

function compiler() {
  for (const c of [process.env.CXX, 'c++', 'g++'].filter(Boolean)) if (onPath(c)) return c;
  return null;
}

// The compiler, not a list of directories, decides whether a header is found.
function headerFound(cxx, header) {
  const r = spawnSync(cxx, ['-std=c++20', '-E', '-x', 'c++', '-'], {
    input: `#include <${header}>\n`, stdio: ['pipe', 'ignore', 'ignore'],
  });
  return r.status === 0;
}

function libraryFound(cxx, file) {
  const r = spawnSync(cxx, [`-print-file-name=${file}`], { encoding: 'utf8' });
  return r.status === 0 && path.isAbsolute(r.stdout.trim());
}

// `withTests`: the C++ tests are built too (a checkout, not an installed
// package); `forTests`: the tools the test run itself uses.
function check({ withTests = false, forTests = false } = {}) {
  const cxx = compiler();
  const items = [
    { pkg: 'cmake', what: 'cmake', ok: () => onPath('cmake') },
    { pkg: 'make', what: 'make', ok: () => onPath('make') },
    { pkg: 'g++', what: 'a C++ compiler', ok: () => cxx !== null },
    { pkg: 'libssl-dev', what: 'openssl/ssl.h, libssl.a, libcrypto.a',
      ok: () => cxx && headerFound(cxx, 'openssl/ssl.h') && libraryFound(cxx, 'libssl.a')
        && libraryFound(cxx, 'libcrypto.a') },
    { pkg: 'nlohmann-json3-dev', what: 'nlohmann/json.hpp', ok: () => cxx && headerFound(cxx, 'nlohmann/json.hpp') },
  ];
  if (withTests) {
    items.push(
      { pkg: 'libgtest-dev', what: 'gtest/gtest.h, libgtest.a',
        ok: () => cxx && headerFound(cxx, 'gtest/gtest.h') && libraryFound(cxx, 'libgtest.a') },
      { pkg: 'libgmock-dev', what: 'gmock/gmock.h, libgmock.a',
        ok: () => cxx && headerFound(cxx, 'gmock/gmock.h') && libraryFound(cxx, 'libgmock.a') },
    );
  }
  if (forTests) {
    items.push(
      { pkg: 'curl', what: 'curl', ok: () => onPath('curl') },
      { pkg: 'openssl', what: 'openssl', ok: () => onPath('openssl') },
      { pkg: 'pkg-config', what: 'pkg-config', ok: () => onPath('pkg-config') },
      // The package test packs the package, whose prebuilt addons are built
      // against an older Debian made with debootstrap, one of them for arm64
      // with OpenSSL from Debian's arm64 packages, and run under emulation
      // by the platform tests.
      { pkg: 'debootstrap', what: 'debootstrap', ok: () => onPath('debootstrap') },
      { pkg: 'g++-aarch64-linux-gnu', what: 'an arm64 C++ compiler', ok: () => onPath('aarch64-linux-gnu-g++') },
      { pkg: 'libssl-dev:arm64', what: 'arm64 libssl.a, libcrypto.a',
        ok: () => fs.existsSync('/usr/lib/aarch64-linux-gnu/libssl.a') && fs.existsSync('/usr/lib/aarch64-linux-gnu/libcrypto.a') },
      { pkg: 'qemu-user-static', what: 'qemu-aarch64-static', ok: () => onPath('qemu-aarch64-static') },
      // The Windows build: the mingw-w64 cross compiler (posix threads),
      // OpenSSL built for it from Debian's source package (dpkg-source), the
      // C++ tests against GoogleTest's sources, run under wine.
      { pkg: 'g++-mingw-w64-x86-64-posix', what: 'x86_64-w64-mingw32-g++-posix', ok: () => onPath('x86_64-w64-mingw32-g++-posix') },
      { pkg: 'mingw-w64-tools', what: 'x86_64-w64-mingw32-pkg-config', ok: () => onPath('x86_64-w64-mingw32-pkg-config') },
      { pkg: 'wine64', what: '/usr/lib/wine/wine64', ok: () => fs.existsSync('/usr/lib/wine/wine64') },
      { pkg: 'dpkg-dev', what: 'dpkg-source', ok: () => onPath('dpkg-source') },
      { pkg: 'googletest', what: '/usr/src/googletest', ok: () => fs.existsSync('/usr/src/googletest/CMakeLists.txt') },
      // The dashboard's test drives a real browser, headless.
      { pkg: 'chromium', what: 'chromium', ok: () => onPath('chromium') },
    );
  }
  // Headers and libraries are looked up through the compiler: without one
  // they cannot be checked, which is not the same as missing.
  const needsCompiler = (i) => i.pkg.endsWith('-dev');
  return items.filter((i) => !i.ok()).map((i) => ({
    pkg: i.pkg, what: i.what, ...(cxx === null && needsCompiler(i) && { unchecked: true }),
  }));
}

function installCommand(missing) {
  const sudo = typeof process.getuid === 'function' && process.getuid() !== 0 ? 'sudo ' : '';
  return `${sudo}apt-get install -y ${missing.map((m) => m.pkg).join(' ')}`;
}

module.exports = { check, installCommand, onPath };
