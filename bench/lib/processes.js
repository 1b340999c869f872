'use strict';
// The bench's processes: children in process groups of their own, killed
// however the bench ends; readiness, ports, the set-up (packages, build,
// machine) and what /proc says of a group (CPU, memory, threads, descriptors).

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const netns = require('../netns.js');
const { root, buildDir, binDir, addonPath, CLK_TCK } = require('./config.js');
const { notes, stat, repeat } = require('./report.js');

// ---- processes -----------------------------------------------------------------

const children = new Set();
// Groups whose leader has exited while processes it forked still ran.
const orphanGroups = new Set();
const tempDirs = [];
let logDir = os.tmpdir();
let netnsUsed = false;
// Where the children's logs go (kept when the bench fails).
const setLogDir = (dir) => { logDir = dir; };
const getLogDir = () => logDir;
// B8's namespaces are torn down with everything else.
const useNetns = () => { netnsUsed = true; };

function killGroup(pgid, sig) {
  try {
    process.kill(-pgid, sig);
  } catch {}
}

function killAll(keepLogs = false) {
  for (const c of children) killGroup(c.pid, 'SIGKILL');
  if (netnsUsed) netns.teardown();
  children.clear();
  for (const g of orphanGroups) if (groupPids(g).length) killGroup(g, 'SIGKILL');
  orphanGroups.clear();
  for (const d of tempDirs) if (!(keepLogs && d === logDir)) fs.rmSync(d, { recursive: true, force: true });
  tempDirs.length = 0;
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    killAll();
    process.exit(130);
  });
}

// Starts a child in a process group of its own; its stderr goes to a log file.
function start(cmd, args, name, env = {}) {
  const log = fs.openSync(path.join(logDir, `${name}.log`), 'a');
  const child = spawn(cmd, args, {
    detached: true,
    stdio: ['pipe', 'pipe', log],
    env: { ...process.env, GW_ADDON_PATH: addonPath, ...env },
  });
  fs.closeSync(log);
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, sig })));
  child.exited.then(() => {
    children.delete(child);
    if (groupPids(child.pid).length) orphanGroups.add(child.pid);
  });
  child.on('error', () => {});
  child.stdin.on('error', () => {});
  child.stdout.setEncoding('utf8');
  child.lines = [];
  child.waiters = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (child.waiters.length) child.waiters.shift()(line);
      else child.lines.push(line);
    }
  });
  child.exited.then(() => {
    for (const w of child.waiters.splice(0)) w(null);
  });
  return child;
}

// As start(), inside network namespace `ns` (null: this one).
function startIn(ns, cmd, args, name, env = {}) {
  const [c, a] = netns.inNs(ns, cmd, args);
  return start(c, a, name, env);
}

// The child's next stdout line as JSON; fails after timeoutMs or at its exit.
function nextJson(child, what, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no answer in ${timeoutMs} ms`)), timeoutMs);
    const take = (line) => {
      clearTimeout(timer);
      if (line === null) reject(new Error(`${what}: exited (see ${logDir}/*.log)`));
      else {
        try {
          resolve(JSON.parse(line));
        } catch (e) {
          reject(new Error(`${what}: bad output ${line}`));
        }
      }
    };
    if (child.lines.length) take(child.lines.shift());
    else child.waiters.push(take);
  });
}

// Ends a child: its stdin closes (our own children stop on that), then its
// group gets SIGTERM and, after graceMs, SIGKILL.
async function stop(child, graceMs = 3000) {
  if (children.has(child)) {
    child.stdin.end();
    if (child.stopOnStdinEnd) await Promise.race([child.exited, sleep(graceMs)]);
    killGroup(child.pid, 'SIGTERM');
    const t = setTimeout(() => killGroup(child.pid, 'SIGKILL'), graceMs);
    await child.exited;
    clearTimeout(t);
  }
  // Forked helpers (dante's) may outlive their parent within the group.
  if (orphanGroups.delete(child.pid)) killGroup(child.pid, 'SIGKILL');
}

// Runs a short command to its end; resolves with its stdout (bounded in time).
async function run(cmd, args, what, timeoutMs = 180000) {
  const child = start(cmd, args, 'tools');
  child.stdin.end();
  let out = '';
  child.stdout.removeAllListeners('data');
  child.stdout.on('data', (d) => (out += d));
  const t = setTimeout(() => killGroup(child.pid, 'SIGKILL'), timeoutMs);
  const { code, sig } = await child.exited;
  clearTimeout(t);
  if (code !== 0) throw new Error(`${what}: ${cmd} ended with ${sig || code} (see ${logDir}/tools.log)`);
  return out.trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitListening(port, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`${what} does not listen on ${port}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// waitListening for an address inside a network namespace.
async function waitListeningIn(ns, addr, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const [c, a] = netns.inNs(ns, path.join(binDir, 'gwbench_tool'), ['rtt', '--target', addr, '--rounds', '1']);
    if (spawnSync(c, a, { stdio: 'ignore', timeout: 5000 }).status === 0) return;
    await sleep(50);
  }
  throw new Error(`${what} does not listen on ${addr} in ${ns}`);
}

// ---- set-up --------------------------------------------------------------------

function which(bin) {
  const dirs = (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin', '/usr/bin']);
  return dirs.map((d) => path.join(d, bin)).find((p) => fs.existsSync(p)) || null;
}

function ensurePackages() {
  const wanted = [
    ['nginx', 'nginx'],
    ['microsocks', 'microsocks'],
    ['danted', 'dante-server'],
    ['curl', 'curl'],
    ['stunnel4', 'stunnel4'],
  ];
  const missing = wanted.filter(([bin]) => !which(bin));
  if (missing.length && process.getuid && process.getuid() === 0) {
    const pkgs = missing.map(([, p]) => p);
    const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
    const install = () =>
      spawnSync('apt-get', ['install', '-y', '-q', ...pkgs], { stdio: 'ignore', env }).status === 0;
    if (!install()) {
      spawnSync('apt-get', ['update', '-q'], { stdio: 'ignore', env });
      install();
    }
  }
  const have = {};
  for (const [bin, pkg] of wanted) {
    have[bin] = which(bin);
    if (!have[bin]) notes.push(`${bin} missing (Debian package ${pkg}); its figures are skipped`);
  }
  return have;
}

function build() {
  if (process.env.GW_BENCH_NO_BUILD === '1') return;
  const cfg = ['-S', root, '-B', buildDir, '-DGW_BUILD_BENCH=ON'];
  if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) cfg.push('-DCMAKE_BUILD_TYPE=RelWithDebInfo');
  const jobs = String(Math.max(1, Math.min(os.cpus().length, 16)));
  for (const args of [cfg, ['--build', buildDir, '-j', jobs, '--target', 'jsbind', 'gwbench_gateway', 'gwbench_tool']]) {
    const r = spawnSync('cmake', args, { stdio: ['ignore', 'ignore', 'inherit'] });
    if (r.status !== 0) throw new Error(`cmake ${args.join(' ')} failed`);
  }
}

function machine() {
  const cpuinfo = fs.readFileSync('/proc/cpuinfo', 'utf8');
  const model = (cpuinfo.match(/^model name\s*:\s*(.*)$/m) || [])[1] || os.cpus()[0]?.model || '?';
  const memKiB = Number((fs.readFileSync('/proc/meminfo', 'utf8').match(/MemTotal:\s+(\d+)/) || [])[1]);
  return {
    date: new Date().toISOString(),
    nproc: os.cpus().length,
    cpu: model.trim(),
    memGiB: Math.round(memKiB / 1048576),
    kernel: os.release(),
    node: process.version,
  };
}


// ---- /proc ---------------------------------------------------------------------------

// The processes of a group: a server and whatever it forked.
function groupPids(pgid) {
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = st.slice(st.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid) pids.push(Number(d));
    } catch {}
  }
  return pids;
}

function usage(pgid) {
  let rssKiB = 0;
  let threads = 0;
  let fds = 0;
  const pids = groupPids(pgid);
  for (const pid of pids) {
    try {
      const st = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      rssKiB += Number((st.match(/VmRSS:\s+(\d+)/) || [])[1] || 0);
      threads += Number((st.match(/Threads:\s+(\d+)/) || [])[1] || 0);
      fds += fs.readdirSync(`/proc/${pid}/fd`).length;
    } catch {}
  }
  return { rssKiB, threads, fds, processes: pids.length };
}

// CPU seconds (user + system) used so far by the processes of a group.
function cpuSeconds(pgid) {
  let ticks = 0;
  for (const pid of groupPids(pgid)) {
    try {
      const st = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {}
  }
  return ticks / CLK_TCK;
}


// ---- the measurements --------------------------------------------------------------------

const tool = (args, what, ns = null) => {
  const [c, a] = netns.inNs(ns, path.join(binDir, 'gwbench_tool'), args);
  return run(c, a, what).then((s) => JSON.parse(s.split('\n').pop()));
};


async function idleUsage(makers) {
  const samples = await repeat(makers, async (m) => {
    const srv = await m.make();
    const holder = start(path.join(binDir, 'gwbench_tool'), ['hold', ...srv.holdArgs], 'hold');
    holder.stopOnStdinEnd = true;
    const cmd = async (line) => {
      holder.stdin.write(line + '\n');
      return nextJson(holder, `hold ${line}`, 120000);
    };
    try {
      // Let the server reach its steady state first (malloc arenas, caches),
      // then wait until threads parked for reuse have ended (after 1 s).
      await cmd('open 50');
      await cmd('close');
      await sleep(1500);
      const base = usage(srv.child.pid);
      const at = {};
      let errors = 0;
      for (const n of [500, 1000]) {
        const h = await cmd(`open ${n - (at[500] ? 500 : 0)}`);
        errors = h.errors;
        // Idle relays are measured idle: a relay gives back the stack pages
        // that setting it up used once it has been idle for half a second.
        await sleep(1000);
        const u = usage(srv.child.pid);
        at[n] = {
          held: h.held,
          kibPerConn: (u.rssKiB - base.rssKiB) / h.held,
          threadsPerConn: (u.threads - base.threads) / h.held,
          fdsPerConn: (u.fds - base.fds) / h.held,
          rssKiB: u.rssKiB,
        };
      }
      await cmd('close');
      return { base, at, errors };
    } finally {
      await stop(holder);
      await stop(srv.child);
    }
  });
  const rows = makers.map((m) => {
    const s = samples.get(m.name);
    const row = { name: m.name, errors: s.reduce((a, x) => a + x.errors, 0), baseRssKiB: stat(s.map((x) => x.base.rssKiB)) };
    for (const n of [500, 1000]) {
      row[`n${n}`] = {
        held: Math.min(...s.map((x) => x.at[n].held)),
        kibPerConn: stat(s.map((x) => x.at[n].kibPerConn)),
        threadsPerConn: stat(s.map((x) => x.at[n].threadsPerConn)),
        fdsPerConn: stat(s.map((x) => x.at[n].fdsPerConn)),
      };
    }
    return row;
  });
  return { rows };
}

module.exports = { children, orphanGroups, tempDirs, setLogDir, getLogDir, useNetns, killGroup, killAll, start, startIn, nextJson, stop, run, freePort, waitListening, sleep, waitListeningIn, which, ensurePackages, build, machine, groupPids, usage, cpuSeconds, tool, idleUsage };
