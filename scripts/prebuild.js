#!/usr/bin/env node
// Builds what the package carries prebuilt: prebuilds/linux-x64/jsbind.node,
// prebuilds/linux-arm64/jsbind.node and prebuilds/win32-x64/ (jsbind.node,
// and libgwclient.dll with its import library and header for C callers, in
// prebuilds/win32-x64/libgwclient/{bin,lib,include}). Each addon is a
// Node-API addon (any Node with that Node-API level loads it) linked with
// OpenSSL and the C++ runtime inside. The Linux ones need nothing of the
// system but its C library, and are linked against an older Debian's
// (scripts/sysroot.js) so that they load on glibc 2.28 and newer; the Windows
// files import only Windows' own DLLs (and node.exe, for the addon), with
// OpenSSL built for mingw (scripts/mingw.js). All of that is checked here.
// Run by `npm pack` (prepack); `postpack` removes them again, so that a
// checkout always builds from source.
//
//   node scripts/prebuild.js [--arch x64|arm64|win32-x64 ...] [--clean] [--check FILE]
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const sysroot = require('./sysroot');

const root = path.resolve(__dirname, '..');
// The oldest glibc the prebuilt addons load on: the one Node 18's official
// builds need.
const GLIBC_FLOOR = '2.28';

if (process.argv.includes('--clean')) {
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  process.exit(0);
}

const WIN_TARGET = 'win32-x64';
const arches = process.argv.flatMap((a, i, all) => (all[i - 1] === '--arch' ? [a] : []));
for (const a of arches) {
  if (!sysroot.ARCHES[a] && a !== WIN_TARGET) {
    process.stderr.write(`prebuild: no prebuilt addon for the architecture ${a}\n`);
    process.exit(1);
  }
}

function fail(text) {
  process.stderr.write(`prebuild: ${text}\n`);
  process.exit(1);
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...opts });
  if (r.status !== 0) fail(`${cmd} ${args.join(' ')} failed (${r.error ? r.error.message : `exit ${r.status}`})`);
  return r;
}

function onPath(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

const versionCmp = (a, b) => a.localeCompare(b, 'en', { numeric: true });

// The compilers, binutils and OpenSSL of one target. OpenSSL 3 is the build
// machine's own (Debian 12, multiarch for arm64): the older system has only
// 1.1. Its static libraries bind to the older C library at link time.
function toolsFor(arch) {
  const { triple, deb } = sysroot.ARCHES[arch];
  const native = arch === os.arch();
  const prefix = native ? '' : `${triple}-`;
  const t = {
    triple,
    cc: native ? 'gcc' : `${prefix}gcc`,
    cxx: native ? 'g++' : `${prefix}g++`,
    strip: `${prefix}strip`,
    objdump: `${prefix}objdump`,
    sslLibDir: `/usr/lib/${triple}`,
    sslArchInclude: `/usr/include/${triple}/openssl`,
  };
  const missing = [];
  if (!onPath(t.cxx) || !onPath(t.cc)) missing.push(native ? 'g++' : `g++-${triple}`);
  if (!onPath(t.strip) || !onPath(t.objdump)) missing.push(native ? 'binutils' : `binutils-${triple}`);
  if (!fs.existsSync(path.join(t.sslLibDir, 'libssl.a')) || !fs.existsSync(t.sslArchInclude)) {
    missing.push(native ? 'libssl-dev' : `libssl-dev:${deb}`);
  }
  if (!fs.existsSync('/usr/include/nlohmann/json.hpp')) missing.push('nlohmann-json3-dev');
  if (missing.length > 0) {
    const multiarch = native ? '' : `dpkg --add-architecture ${deb} && apt-get update && `;
    fail(`cannot build the ${arch} addon; missing: ${missing.join(' ')}\nInstall with: ${multiarch}apt-get install -y ${missing.join(' ')}`);
  }
  return t;
}

// Only what the addon needs from the build machine, each in a directory of
// its own: its include directory must not bring the build machine's C library
// headers in ahead of the older system's.
function stageDeps(dir, t) {
  fs.rmSync(dir, { recursive: true, force: true });
  const link = (target, name) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.symlinkSync(target, path.join(dir, name));
  };
  link('/usr/include/openssl', 'openssl/include/openssl');
  link(t.sslArchInclude, 'openssl-arch/include/openssl');
  link(path.join(t.sslLibDir, 'libssl.a'), 'openssl/lib/libssl.a');
  link(path.join(t.sslLibDir, 'libcrypto.a'), 'openssl/lib/libcrypto.a');
  link('/usr/include/nlohmann', 'json/include/nlohmann');
  // The package's CMake files find the headers relative to where they are.
  const cmakeDir = path.join(dir, 'json', 'share', 'cmake', 'nlohmann_json');
  fs.mkdirSync(cmakeDir, { recursive: true });
  for (const f of fs.readdirSync('/usr/share/cmake/nlohmann_json')) {
    fs.copyFileSync(path.join('/usr/share/cmake/nlohmann_json', f), path.join(cmakeDir, f));
  }
}

// The compiler's own header directories, in its order, less a cross
// compiler's directory of the build machine's C library for the target
// (/usr/<triple>/include), which it would search before the sysroot's.
function headerDirs(t, sysrootDir, lang) {
  const compiler = lang === 'c++' ? t.cxx : t.cc;
  const r = spawnSync(compiler, [`--sysroot=${sysrootDir}`, '-v', '-E', '-x', lang, '-', '-o', '/dev/null'],
    { input: '', encoding: 'utf8' });
  const text = r.stderr.split('#include <...> search starts here:')[1] || '';
  const dirs = text.split('End of search list.')[0].split('\n').map((l) => l.trim()).filter(Boolean)
    .map((d) => path.resolve(d));
  if (r.status !== 0 || dirs.length === 0) fail(`cannot read the header directories of ${compiler}`);
  return dirs.filter((d) => d !== `/usr/${t.triple}/include`);
}

function toolchainFile(file, arch, t, sysrootDir, deps) {
  const flags = (lang) => `-nostdinc ${headerDirs(t, sysrootDir, lang).map((d) => `-isystem ${d}`).join(' ')}`;
  const cpu = { x64: 'x86_64', arm64: 'aarch64' }[arch];
  fs.writeFileSync(file, `# Made by scripts/prebuild.js: the ${arch} addon against ${sysroot.SUITE}'s C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cpu})
set(CMAKE_C_COMPILER ${t.cc})
set(CMAKE_CXX_COMPILER ${t.cxx})
set(CMAKE_SYSROOT ${sysrootDir})
# The compiler searches its own library directories (the build machine's C
# library) before the sysroot's: the older system's come first.
set(GW_SYSROOT_LINK "-B${sysrootDir}/usr/lib/${t.triple} -L${sysrootDir}/usr/lib/${t.triple} -L${sysrootDir}/lib/${t.triple}")
set(CMAKE_C_FLAGS_INIT "${flags('c')}")
set(CMAKE_CXX_FLAGS_INIT "${flags('c++')}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "\${GW_SYSROOT_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "\${GW_SYSROOT_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "\${GW_SYSROOT_LINK}")
set(CMAKE_FIND_ROOT_PATH ${deps}/json)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_INCLUDE_DIR ${deps}/openssl/include CACHE PATH "")
set(OPENSSL_SSL_LIBRARY ${deps}/openssl/lib/libssl.a CACHE FILEPATH "")
set(OPENSSL_CRYPTO_LIBRARY ${deps}/openssl/lib/libcrypto.a CACHE FILEPATH "")
set(GW_SSL_STATIC ${deps}/openssl/lib/libssl.a CACHE FILEPATH "")
set(GW_CRYPTO_STATIC ${deps}/openssl/lib/libcrypto.a CACHE FILEPATH "")
set(nlohmann_json_DIR ${deps}/json/share/cmake/nlohmann_json CACHE PATH "")
include_directories(SYSTEM ${deps}/openssl-arch/include)
`);
}

// The dynamic symbols' versions, by library: { GLIBC: ['2.2.5', …], … }.
function symbolVersions(objdump, file) {
  const r = spawnSync(objdump, ['-T', file], { encoding: 'utf8' });
  if (r.status !== 0) fail(`${objdump} -T ${file} failed`);
  const found = {};
  for (const line of r.stdout.split('\n')) {
    const m = /\(?\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9][0-9.]*)\)?\s+(\S+)$/.exec(line.trim());
    if (!m) continue;
    (found[m[1]] ||= []).push({ version: m[2], symbol: m[3] });
  }
  return found;
}

// Undefined symbols that no library was found for at link time, other than
// Node-API's (node provides them) and weak ones: each would fail at load time
// wherever the running C library lacks it.
function unbound(objdump, file) {
  const r = spawnSync(objdump, ['-T', file], { encoding: 'utf8' });
  return r.stdout.split('\n').filter((l) => /\*UND\*/.test(l) && /\sBase\s/.test(l) && !/^\S+\s+w\s/.test(l))
    .map((l) => l.trim().split(/\s+/).pop()).filter((s) => !/^(napi_|node_api_)/.test(s));
}

function neededLibs(objdump, file) {
  const r = spawnSync(objdump, ['-p', file], { encoding: 'utf8' });
  return [...r.stdout.matchAll(/^\s*NEEDED\s+(\S+)$/gm)].map((m) => m[1]);
}

// Exits non-zero unless `file` needs only glibc's own libraries, at symbol
// versions no newer than the floor, and nothing of the C++ runtime.
function checkPrebuilt(file, objdump) {
  const glibcLibs = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux[-\w.]*\.so\.[12])$/;
  const extra = neededLibs(objdump, file).filter((l) => !glibcLibs.test(l));
  if (extra.length > 0) fail(`${file} needs more than the C library: ${extra.join(' ')}`);
  const loose = unbound(objdump, file);
  if (loose.length > 0) fail(`${file} has symbols no library provides: ${loose.join(' ')}`);
  const v = symbolVersions(objdump, file);
  const cxx = [...(v.GLIBCXX || []), ...(v.CXXABI || [])];
  if (cxx.length > 0) fail(`${file} needs the system's C++ runtime: ${cxx.map((s) => s.symbol).join(' ')}`);
  const glibc = (v.GLIBC || []).sort((a, b) => versionCmp(a.version, b.version));
  const newest = glibc.length ? glibc[glibc.length - 1].version : null;
  if (newest && versionCmp(newest, GLIBC_FLOOR) > 0) {
    const over = glibc.filter((s) => versionCmp(s.version, GLIBC_FLOOR) > 0).map((s) => `${s.symbol}@GLIBC_${s.version}`);
    fail(`${file} needs glibc ${newest}, newer than ${GLIBC_FLOOR}: ${over.join(' ')}`);
  }
  return newest;
}

function buildOne(arch) {
  const t = toolsFor(arch);
  const sysrootDir = sysroot.ensure(arch);
  const buildDir = path.join(process.env.GW_PREBUILD_DIR || path.join(root, 'build-prebuild'), arch);
  const deps = path.join(buildDir, 'deps');
  fs.mkdirSync(buildDir, { recursive: true });
  stageDeps(deps, t);
  const toolchain = path.join(buildDir, 'toolchain.cmake');
  toolchainFile(toolchain, arch, t, sysrootDir, deps);
  const jobs = process.env.GW_BUILD_JOBS || String(Math.max(1, Math.min(os.cpus().length, 16)));
  run('cmake', ['-S', root, '-B', buildDir, `-DCMAKE_TOOLCHAIN_FILE=${toolchain}`, '-DCMAKE_BUILD_TYPE=Release',
    '-DGW_BUILD_TESTS=OFF', '-DGW_GLIBC_COMPAT=ON']);
  run('cmake', ['--build', buildDir, '--target', 'jsbind', '-j', jobs]);
  const outDir = path.join(root, 'prebuilds', `linux-${arch}`);
  const out = path.join(outDir, 'jsbind.node');
  fs.mkdirSync(outDir, { recursive: true });
  run(t.strip, ['--strip-unneeded', '-o', out, path.join(buildDir, 'jsbind.node')]);
  const newest = checkPrebuilt(out, t.objdump);
  console.log(`prebuild: ${path.relative(root, out)} (${(fs.statSync(out).size / 1048576).toFixed(1)} MiB`
    + `${newest ? `, needs glibc ${newest} or newer` : ''})`);
}

// The DLLs that every Windows 10 has: what a Windows file may import. Any
// other (the C++ runtime's libstdc++-6.dll, libwinpthread-1.dll, an OpenSSL
// DLL) would have to be shipped beside it and found by the loader.
const WINDOWS_DLLS = /^(kernel32|kernelbase|ntdll|msvcrt|ucrtbase|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|mswsock|crypt32|bcrypt|ncrypt|secur32|iphlpapi|dnsapi|userenv|rpcrt4|shlwapi|version|winmm|synchronization|api-ms-win-[a-z0-9-]+)\.dll$/i;

// The DLLs a Windows file imports, and the names it exports.
function peTables(objdump, file) {
  // -p prints the relocations too: megabytes for the addon.
  const r = spawnSync(objdump, ['-p', file], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  if (r.status !== 0) fail(`${objdump} -p ${file} failed`);
  const dlls = [...r.stdout.matchAll(/^\s*DLL Name:\s*(\S+)$/gm)].map((m) => m[1]);
  const table = r.stdout.split('[Ordinal/Name Pointer] Table')[1] || '';
  const exports = [...table.split(/\n\s*\n/)[0].matchAll(/^\s*\[\s*\d+\]\s+(\S+)$/gm)].map((m) => m[1]);
  return { dlls, exports };
}

// Exits non-zero unless the Windows file `file` imports only Windows' own
// DLLs, and node.exe when it is an addon (it binds Node-API there), and
// exports only its own names: an addon its Node-API entry points, the C
// library its header's functions; never OpenSSL's or the C++ runtime's.
function checkWindows(file, objdump, isAddon) {
  const { dlls, exports } = peTables(objdump, file);
  const extra = dlls.filter((d) => !WINDOWS_DLLS.test(d) && !(isAddon && /^node\.exe$/i.test(d)));
  if (extra.length > 0) fail(`${file} imports DLLs that are not Windows' own: ${extra.join(' ')}`);
  const header = isAddon ? '' : fs.readFileSync(path.join(root, 'cmd', 'libgwclient', 'libgwclient.h'), 'utf8');
  const own = isAddon ? (e) => /^(napi_register_module_v1|node_api_module_get_api_version_v1)$/.test(e)
    : (e) => new RegExp(`\\b${e}\\s*\\(`).test(header);
  const foreign = exports.filter((e) => !own(e));
  if (foreign.length > 0) fail(`${file} exports more than its own functions: ${foreign.slice(0, 10).join(' ')}`);
  return dlls;
}

function isWindowsFile(file) {
  const fd = fs.openSync(file, 'r');
  const head = Buffer.alloc(2);
  fs.readSync(fd, head, 0, 2, 0);
  fs.closeSync(fd);
  return head.toString('latin1') === 'MZ';
}

// The addon and the C library for Windows x64, cross-compiled with mingw-w64
// against OpenSSL built for it (made once into the cache).
function buildWindows() {
  const mingw = require('./mingw');
  const triple = mingw.TRIPLE;
  const missing = [`${triple}-g++-posix`, `${triple}-dlltool`, `${triple}-strip`, `${triple}-objdump`].filter((c) => !onPath(c));
  if (missing.length > 0) {
    fail(`cannot build the ${WIN_TARGET} files; missing: ${missing.join(' ')}\n`
      + 'Install with: apt-get install -y g++-mingw-w64-x86-64-posix mingw-w64-tools (or npm run setup)');
  }
  const opensslRoot = mingw.ensureOpenSSL();
  const buildDir = path.join(process.env.GW_PREBUILD_DIR || path.join(root, 'build-prebuild'), WIN_TARGET);
  const jobs = process.env.GW_BUILD_JOBS || String(Math.max(1, Math.min(os.cpus().length, 16)));
  run('cmake', ['-S', root, '-B', buildDir, `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-w64.cmake')}`,
    `-DGW_OPENSSL_ROOT=${opensslRoot}`, '-DCMAKE_BUILD_TYPE=Release', '-DGW_BUILD_TESTS=OFF']);
  run('cmake', ['--build', buildDir, '--target', 'jsbind', 'gwclient', '-j', jobs]);
  const outDir = path.join(root, 'prebuilds', WIN_TARGET);
  const cDir = path.join(outDir, 'libgwclient');
  for (const d of ['bin', 'lib', 'include']) fs.mkdirSync(path.join(cDir, d), { recursive: true });
  const strip = `${triple}-strip`;
  const objdump = `${triple}-objdump`;
  const addon = path.join(outDir, 'jsbind.node');
  const dll = path.join(cDir, 'bin', 'libgwclient.dll');
  run(strip, ['--strip-unneeded', '-o', addon, path.join(buildDir, 'jsbind.node')]);
  run(strip, ['--strip-unneeded', '-o', dll, path.join(buildDir, 'libgwclient.dll')]);
  fs.copyFileSync(path.join(buildDir, 'libgwclient.dll.a'), path.join(cDir, 'lib', 'libgwclient.dll.a'));
  fs.copyFileSync(path.join(root, 'cmd', 'libgwclient', 'libgwclient.h'), path.join(cDir, 'include', 'libgwclient.h'));
  for (const [f, isAddon] of [[addon, true], [dll, false]]) {
    const dlls = checkWindows(f, objdump, isAddon);
    console.log(`prebuild: ${path.relative(root, f)} (${(fs.statSync(f).size / 1048576).toFixed(1)} MiB, imports ${dlls.join(' ')})`);
  }
}

if (process.argv.includes('--check')) {
  // Only the checks, on a file built elsewhere.
  const file = process.argv[process.argv.indexOf('--check') + 1];
  if (!file || !fs.existsSync(file)) fail('--check needs an existing file');
  if (isWindowsFile(file)) {
    const dlls = checkWindows(file, 'x86_64-w64-mingw32-objdump', file.endsWith('.node'));
    console.log(`prebuild: ${file} imports ${dlls.join(' ')}`);
  } else {
    console.log(`prebuild: ${file} needs glibc ${checkPrebuilt(file, 'objdump')} or newer`);
  }
} else {
  for (const arch of arches.length ? arches : [...Object.keys(sysroot.ARCHES), WIN_TARGET]) {
    if (arch === WIN_TARGET) buildWindows();
    else buildOne(arch);
  }
}
