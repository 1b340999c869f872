#!/usr/bin/env node
'use strict';
// The bench: this project's SOCKS5 proxy side by side with established SOCKS5
// servers (microsocks, dante) and with the limit of each path, in one run.
//
//   B1  bulk download, one stream, straight out: no proxy (the limit L), this
//       proxy, microsocks, dante. nginx (sendfile) serves a sparse file on
//       tmpfs; the client is gwbench_tool get (1 MiB reads; its CPU share is
//       printed to show it is not the bottleneck) and, beside it, curl.
//   B2  bulk download through a gateway tunnel inside TLS and after
//       "stop_tls", and the same gateway serving a direct TLS stream (its
//       ceiling). The gateway is gwbench_gateway (bench/bench_gateway.cc).
//   B3  short CONNECTs (connect, SOCKS5 CONNECT, 32 bytes echoed, close), one
//       at a time and 64 at a time: connections per second, p50/p99 latency,
//       the server's CPU per CONNECT and the p50 of the SOCKS5 CONNECT
//       exchange alone (request written to reply read), so that rate, cost
//       and the server's own delay are judged side by side.
//   B4  resident memory, threads and descriptors per idle relayed connection
//       with 500 and 1,000 idle relays, each server in a process of its own.
//   B5  one ping pass (testGateways) over 100 gateways whose answers are
//       delayed by up to 200 ms, against a ping of the slowest one alone.
//   B6  short CONNECTs through a gateway tunnel (inside TLS and after
//       "stop_tls"), 1, 16 and 64 at a time, with the gateway issuing TLS 1.3
//       tickets; beside them the straight-out path, stunnel4 in client mode
//       against the same gateway with and without session resumption, and
//       openssl s_time -new (the bare handshake rate). Connections per
//       second, p50/p99, CPU per connection of the proxy and of the gateway,
//       and the share of resumed handshakes the gateway counted; spare
//       tunnels against none at each load.
//   B7  resident memory, threads and descriptors per idle tunnel (inside TLS
//       and after "stop_tls") with 500 and 1,000 of them, against stunnel4.
//   B8  real links (not run unless asked for: needs root, vde-switch and
//       vde-wirefilter). The gateway and an echo server sit in network
//       namespaces behind a link of 40 ms round trip and one of 80 ± 5 ms
//       with 0.5% loss each way; the proxy and the client in another. Per
//       link, 60 short CONNECTs one at a time, timed from the client's TCP
//       connect to the first echoed byte, for: no proxy, straight out,
//       TLS tunnel, "stop_tls" tunnel, spare tunnels (also with earlyReply),
//       stunnel4 with and without resumption; p50/p99 in ms and in round trips of the link
//       (measured by TCP connects first). On the lossy link a bulk download
//       through the tunnel against the gateway's direct TLS stream. Then
//       how often the first selection of connectGateways picks the gateway
//       of lowest round trip among ten (10–100 ms, ± 5 ms).
//
// Every figure is the median of GW_BENCH_REPS (>= 3) repetitions, with the
// min-max beside it; ratios are taken between medians of this run. Results go
// to stdout and to bench/out/results.json.
//
// Environment: GW_BUILD_DIR (default build-bench), GW_BENCH_REPS (3),
// GW_BENCH_SIZE_MIB (2048), GW_BENCH_ONLY (e.g. "B1,B3"; sections named on
// the command line, as in `node bench/run.js B8`, take its place),
// GW_BENCH_NO_BUILD=1 to use the binaries already built, GW_BENCH_B8_MIB (256,
// B8's bulk download), GW_BENCH_B8_PASSES (40, B8's selections).
//
// Everything listens on 127.0.0.1 only, but B8's servers, which listen on
// their own namespace's address. Every child runs in a process group
// of its own, and every group is killed when the bench ends, however it ends.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const netns = require('./netns.js');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(process.env.GW_BUILD_DIR || path.join(root, 'build-bench'));
const binDir = path.join(buildDir, 'bench');
const addonPath = process.env.GW_ADDON_PATH || path.join(buildDir, 'jsbind.node');
const REPS = Math.max(3, Number(process.env.GW_BENCH_REPS) || 3);
const SIZE_MIB = Number(process.env.GW_BENCH_SIZE_MIB) || 2048;
const ONLY = new Set(
  (process.argv.slice(2).join(',') || process.env.GW_BENCH_ONLY || 'B1,B2,B3,B4,B5,B6,B7').split(',').map((s) => s.trim().toUpperCase()),
);
const B3_MS = 1500;
const B3_MAX_CONNS = 40000;
const B5_GATEWAYS = 100;
const B5_MAX_DELAY_MS = 200;
const B6_MS = 2000;
const B6_MAX_CONNS = 20000;
// Spare tunnels of the proxy rows that keep connections ready.
const B6_SPARES = Number(process.env.GW_BENCH_SPARES) || 4;
// Loads of B6, connections at a time.
const B6_CONCS = [1, 16, 64];
const B8_CONNECTS = 60;
const B8_SETTLE_MS = 1000;
const B8_MIB = Number(process.env.GW_BENCH_B8_MIB) || 256;
const B8_PASSES = Number(process.env.GW_BENCH_B8_PASSES) || 40;
// The first selection's threshold (connectGateways always uses 10 ms).
const B8_THRESHOLD_MS = 10;
const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

const notes = [];
let netnsUsed = false;
const results = { machine: {}, notes, B1: null, B2: null, B3: null, B3floor: null, B4: null, B5: null, B6: null, B7: null, B8: null };
let floorB3 = null;

// ---- processes -----------------------------------------------------------------

const children = new Set();
// Groups whose leader has exited while processes it forked still ran.
const orphanGroups = new Set();
const tempDirs = [];
let logDir = os.tmpdir();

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

// ---- statistics and printing -----------------------------------------------------

function median(a) {
  const s = [...a].sort((x, y) => x - y);
  const n = s.length;
  return n === 0 ? NaN : n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}
const stat = (a) => ({ median: median(a), min: Math.min(...a), max: Math.max(...a), samples: a });

function fmt(x, digits = 0) {
  if (x === null || x === undefined || Number.isNaN(x)) return '-';
  return x.toFixed(digits);
}
const range = (s, d = 0) => `${fmt(s.min, d)}–${fmt(s.max, d)}`;

// The same tables in Markdown, for bench/out/results.md.
const markdown = [];

function table(title, head, rows) {
  const all = [head, ...rows].map((r) => r.map(String));
  markdown.push(`**${title}**`, '', `| ${head.join(' | ')} |`, `|${head.map((_, i) => (i ? '---:' : '---')).join('|')}|`);
  for (const r of all.slice(1)) markdown.push(`| ${r.join(' | ')} |`);
  markdown.push('');
  const w = head.map((_, i) => Math.max(...all.map((r) => r[i].length)));
  const line = (r) => r.map((c, i) => (i === 0 ? c.padEnd(w[i]) : c.padStart(w[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(line(all[0]));
  console.log(w.map((n) => '-'.repeat(n)).join('  '));
  for (const r of all.slice(1)) console.log(line(r));
}

// ---- servers under test ------------------------------------------------------------

async function startOurs(cfg, name, ns = null) {
  const child = startIn(ns, process.execPath, [path.join(__dirname, 'client_child.js'), 'proxy', JSON.stringify(cfg)], name);
  child.stopOnStdinEnd = true;
  const { port, pid } = await nextJson(child, name);
  return { name, child, port, pid };
}

async function startMicrosocks(bin) {
  const port = await freePort();
  const child = start(bin, ['-i', '127.0.0.1', '-p', String(port)], 'microsocks');
  await waitListening(port, 'microsocks');
  return { name: 'microsocks', child, port, pid: child.pid };
}

async function startDante(bin, dir) {
  const port = await freePort();
  const conf = path.join(dir, `danted-${port}.conf`);
  const root = process.getuid && process.getuid() === 0;
  fs.writeFileSync(
    conf,
    [
      `logoutput: ${path.join(dir, 'danted.log')}`,
      `internal: 127.0.0.1 port = ${port}`,
      'external: 127.0.0.1',
      'clientmethod: none',
      'socksmethod: none',
      ...(root ? ['user.privileged: root', 'user.unprivileged: nobody'] : []),
      'client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }',
      'socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }',
      '',
    ].join('\n'),
  );
  const child = start(bin, ['-f', conf, '-p', path.join(dir, `danted-${port}.pid`)], 'dante');
  await waitListening(port, 'dante');
  return { name: 'dante', child, port, pid: child.pid };
}

async function startNginx(bin, dir, wwwDir, ns = null) {
  const port = await freePort();
  const prefix = path.join(dir, 'nginx');
  fs.mkdirSync(path.join(prefix, 'tmp'), { recursive: true });
  const conf = path.join(prefix, 'nginx.conf');
  const root = process.getuid && process.getuid() === 0;
  const tmp = path.join(prefix, 'tmp');
  fs.writeFileSync(
    conf,
    `${root ? 'user root root;\n' : ''}daemon off;
worker_processes 2;
pid ${path.join(prefix, 'nginx.pid')};
error_log ${path.join(prefix, 'error.log')};
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path ${tmp}; proxy_temp_path ${tmp}; fastcgi_temp_path ${tmp};
  uwsgi_temp_path ${tmp}; scgi_temp_path ${tmp};
  server { listen 127.0.0.1:${port}; root ${wwwDir}; }
}
`,
  );
  const child = startIn(ns, bin, ['-p', prefix, '-c', conf, '-e', path.join(prefix, 'error.log')], 'nginx');
  if (ns) await waitListeningIn(ns, `127.0.0.1:${port}`, 'nginx');
  else await waitListening(port, 'nginx');
  return { child, port };
}

async function startGateway(dir, listens, name, extra = [], ns = null) {
  const args = ['--cert', path.join(dir, 'gw-cert.pem'), '--key', path.join(dir, 'gw-key.pem'), ...extra];
  for (const l of listens) args.push('--listen', l);
  const child = startIn(ns, path.join(binDir, 'gwbench_gateway'), args, name);
  const { ports } = await nextJson(child, name);
  return { child, ports };
}

// stunnel4 in client mode: plain TCP in on a loopback port, TLS out to
// `target`, the chain and the address verified as this proxy verifies them.
async function startStunnel(bin, dir, target, resume, { ns = null, checkIP = '127.0.0.1' } = {}) {
  const port = await freePort();
  const conf = path.join(dir, `stunnel-${port}.conf`);
  fs.writeFileSync(
    conf,
    [
      'foreground = yes',
      'pid =',
      'debug = 3',
      `output = ${path.join(dir, `stunnel-${port}.log`)}`,
      '[tunnel]',
      'client = yes',
      `accept = 127.0.0.1:${port}`,
      `connect = ${target}`,
      `CAfile = ${path.join(dir, 'ca.pem')}`,
      'verifyChain = yes',
      `checkIP = ${checkIP}`,
      `sessionResume = ${resume ? 'yes' : 'no'}`,
      '',
    ].join('\n'),
  );
  const child = startIn(ns, bin, [conf], 'stunnel');
  if (ns) await waitListeningIn(ns, `127.0.0.1:${port}`, 'stunnel4');
  else await waitListening(port, 'stunnel4');
  return { name: `stunnel4${resume ? ' with' : ' without'} session resumption`, child, port, pid: child.pid };
}

// The gateway's running counts of handshakes and resumed ones.
async function gatewayStats(gw) {
  gw.child.stdin.write('stats\n');
  return nextJson(gw.child, 'gateway stats');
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

async function bulkGet(addr, { socks, tls, ca } = {}) {
  const args = ['get', '--addr', addr, '--path', '/big'];
  if (socks) args.push('--socks', `127.0.0.1:${socks}`);
  if (tls) args.push('--tls', '--ca', ca);
  const r = await tool(args, `get via ${socks || 'none'}`);
  return { MBps: r.bytesPerSec / 1e6, cpu: r.cpuSeconds / r.seconds };
}

async function curlGet(url, { socks, ca } = {}) {
  const args = ['-sS', '-o', '/dev/null', '-w', '%{speed_download}', '--max-time', '170'];
  if (socks) args.push('--socks5', `127.0.0.1:${socks}`);
  if (ca) args.push('--cacert', ca);
  args.push(url);
  return Number(await run('curl', args, `curl ${url}`)) / 1e6;
}

// Runs every config once per repetition, the configs interleaved, so drift of
// the machine hits them alike.
async function repeat(configs, sample) {
  const out = new Map(configs.map((c) => [c.name, []]));
  for (let r = 0; r < REPS; r++) {
    for (const c of configs) out.get(c.name).push(await sample(c, r));
  }
  return out;
}

// One bulk download by the bench's client and, when there is curl, by curl.
async function bulkSample(env, addr, { socks, tls, ca } = {}) {
  const g = await bulkGet(addr, { socks, tls, ca });
  const url = `${tls ? 'https' : 'http'}://${addr}/big`;
  const curl = env.have.curl ? await curlGet(url, { socks, ca }) : NaN;
  return { ...g, curl };
}

// A table row per config from the repetitions' bulk samples.
function bulkRows(configs, samples) {
  return configs.map((c) => {
    const s = samples.get(c.name);
    return {
      name: c.name,
      MBps: stat(s.map((x) => x.MBps)),
      clientCpu: stat(s.map((x) => x.cpu)),
      curlMBps: stat(s.map((x) => x.curl)),
    };
  });
}

async function benchB1(env) {
  const configs = [{ name: 'limit L (no proxy)', socks: null }, ...env.proxies];
  const samples = await repeat(configs, (c) => bulkSample(env, `127.0.0.1:${env.nginx.port}`, { socks: c.socks }));
  const rows = bulkRows(configs, samples);
  const L = rows[0];
  for (const r of rows) {
    r.xL = r.MBps.median / L.MBps.median;
    r.curlxL = r.curlMBps.median / L.curlMBps.median;
  }
  return { sizeMiB: SIZE_MIB, rows };
}

async function benchB2(env, L) {
  const nginxAddr = `127.0.0.1:${env.nginx.port}`;
  const configs = [
    { name: 'gateway direct TLS stream (ceiling)', direct: true },
    { name: 'tunnel inside TLS', socks: env.tunnelTls.port },
    { name: 'tunnel after "stop_tls"', socks: env.tunnelPlain.port },
  ];
  if (!L) configs.unshift({ name: 'limit L (no proxy)', socks: null });
  const samples = await repeat(configs, async (c) => {
    if (c.direct) return bulkSample(env, `127.0.0.1:${env.gw.ports[2]}`, { tls: true, ca: env.caFile });
    return bulkSample(env, nginxAddr, { socks: c.socks });
  });
  const rows = bulkRows(configs, samples);
  const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
  const Lm = L ? L.MBps.median : byName['limit L (no proxy)'].MBps.median;
  const ceiling = byName['gateway direct TLS stream (ceiling)'].MBps.median;
  for (const r of rows) {
    r.xCeiling = r.MBps.median / ceiling;
    r.xL = r.MBps.median / Lm;
  }
  return { rows, L: Lm, ceiling };
}

async function benchB3(env) {
  const echo = `127.0.0.1:${env.echoPort}`;
  const configs = [{ name: 'direct (no proxy)', socks: null }, ...env.proxies];
  // The server's CPU is read just before and after the load; the direct row
  // has no server process to read, and no SOCKS5 exchange.
  const load = async (c, conc, ms) => {
    const args = ['load', '--target', echo, '--conc', String(conc), '--ms', String(ms), '--max', String(B3_MAX_CONNS)];
    if (c.socks) args.push('--socks', `127.0.0.1:${c.socks}`);
    const p0 = c.pid ? cpuSeconds(c.pid) : 0;
    const r = await tool(args, `load ${c.name}`);
    const serverCpuUs = c.pid ? ((cpuSeconds(c.pid) - p0) * 1e6) / Math.max(1, r.conns) : null;
    return { ...r, serverCpuUs };
  };
  const orNull = (s, key) => (s.every((x) => typeof x[key] === 'number') ? stat(s.map((x) => x[key])) : null);
  for (const c of configs) await load(c, 8, 300);  // warm-up, not counted
  const out = {};
  for (const conc of [1, 64]) {
    const samples = await repeat(configs, (c) => load(c, conc, B3_MS));
    const rows = configs.map((c) => {
      const s = samples.get(c.name);
      return {
        name: c.name,
        cps: stat(s.map((x) => x.cps)),
        p50us: stat(s.map((x) => x.p50us)),
        p99us: stat(s.map((x) => x.p99us)),
        serverCpuUs: orNull(s, 'serverCpuUs'),
        exchangeP50us: orNull(s, 'exchangeP50us'),
        exchangeP99us: orNull(s, 'exchangeP99us'),
        errors: s.reduce((a, x) => a + x.errors, 0),
      };
    });
    for (const r of rows) {
      r.xDirect = r.cps.median / rows[0].cps.median;
      r.addedP50us = r.p50us.median - rows[0].p50us.median;
    }
    out[`conc${conc}`] = rows;
  }
  // What any SOCKS5 proxy can reach one connection at a time here: it adds
  // at least three round trips between processes to each connection.
  const rtts = [];
  for (let r = 0; r < REPS; r++) rtts.push((await tool(['rtt'], 'rtt')).p50us);
  const direct = out.conc1[0].p50us.median;
  const rttUs = stat(rtts);
  floorB3 = { rttUs, ceiling: direct / (direct + 3 * rttUs.median) };
  return out;
}

// Opens 500 and then 1,000 idle relays through each server made by `makers`
// (each in a fresh process) and measures what they add per connection.
// A maker returns { child, holdArgs }: the hold tool's arguments for it.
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

async function benchB4(env) {
  const echo = `127.0.0.1:${env.holdEchoPort}`;
  const viaSocks = (srv) => ({ ...srv, holdArgs: ['--socks', `127.0.0.1:${srv.port}`, '--target', echo] });
  const makers = [{ name: 'this proxy', make: async () => viaSocks(await startOurs({}, 'b4-ours')) }];
  if (env.have.microsocks) makers.push({ name: 'microsocks', make: async () => viaSocks(await startMicrosocks(env.have.microsocks)) });
  if (env.have.danted) makers.push({ name: 'dante', make: async () => viaSocks(await startDante(env.have.danted, env.dir)) });
  return idleUsage(makers);
}

async function benchB5(env) {
  const listens = [];
  for (let i = 0; i < B5_GATEWAYS; i++) listens.push(`tls:${Math.round((i * B5_MAX_DELAY_MS) / (B5_GATEWAYS - 1))}`);
  const gw = await startGateway(env.dir, listens, 'b5-gateways');
  try {
    const gateways = gw.ports.map((p, i) => ({ name: `gw${i}`, address: `127.0.0.1:${p}` }));
    const cfg = { gateways, caCert: env.caPem, slowest: `gw${B5_GATEWAYS - 1}`, reps: REPS };
    const child = start(process.execPath, [path.join(__dirname, 'client_child.js'), 'ping', JSON.stringify(cfg)], 'b5-ping');
    const r = await nextJson(child, 'ping', 120000);
    await stop(child);
    const pass = stat(r.pass);
    const single = stat(r.single);
    return { gateways: B5_GATEWAYS, maxDelayMs: B5_MAX_DELAY_MS, pass, single, maxPingMs: stat(r.maxPingMs), failed: Math.max(...r.failed), ratio: pass.median / single.median };
  } finally {
    await stop(gw.child);
  }
}

// One B6 sample: `load` through one config, with the CPU the proxy (or
// stunnel) and the gateway used for it and the handshakes the gateway saw.
async function b6Sample(env, c, conc) {
  const args = ['load', '--target', c.target, '--conc', String(conc), '--ms', String(B6_MS), '--max', String(B6_MAX_CONNS)];
  if (c.socks) args.push('--socks', `127.0.0.1:${c.socks}`);
  const s0 = await gatewayStats(env.b6gw);
  const p0 = cpuSeconds(c.pid);
  const g0 = cpuSeconds(env.b6gw.child.pid);
  const r = await tool(args, `load ${c.name}`);
  const p1 = cpuSeconds(c.pid);
  const g1 = cpuSeconds(env.b6gw.child.pid);
  const s1 = await gatewayStats(env.b6gw);
  const conns = Math.max(1, r.conns);
  const hs = s1.handshakes - s0.handshakes;
  return {
    ...r,
    proxyCpuUs: ((p1 - p0) * 1e6) / conns,
    gatewayCpuUs: ((g1 - g0) * 1e6) / conns,
    handshakes: hs,
    resumed: s1.resumed - s0.resumed,
    x25519: s1.x25519 - s0.x25519,
  };
}

// The bare client handshake rate: openssl s_time -new, one at a time.
async function sTime(env, port) {
  const out = await run('openssl', ['s_time', '-connect', `127.0.0.1:${port}`, '-new', '-time', '2', '-CAfile', env.caFile], 's_time');
  const user = out.match(/(\d+) connections in ([\d.]+)s; ([\d.]+) connections\/user sec/);
  const real = out.match(/(\d+) connections in (\d+) real seconds/);
  if (!user || !real) throw new Error(`s_time: unexpected output ${out}`);
  return { cps: Number(real[1]) / Number(real[2]), cpuUs: 1e6 / Number(user[3]) };
}

async function benchB6(env) {
  const echo = `127.0.0.1:${env.echoPort}`;
  const gw = await startGateway(env.dir, ['tls', 'stop_tls', `direct:${echo}`], 'b6-gateway', ['--tickets', '2']);
  env.b6gw = gw;
  const servers = [];
  try {
    const gwCfg = (i) => ({ gateways: [{ name: 'bench', address: `127.0.0.1:${gw.ports[i]}` }], caCert: env.caPem });
    const straight = await startOurs({}, 'b6-straight');
    const tlsT = await startOurs(gwCfg(0), 'b6-tls');
    const plainT = await startOurs(gwCfg(1), 'b6-stoptls');
    const spareCfg = (i) => ({ ...gwCfg(i), spareTunnels: B6_SPARES });
    const tlsS = await startOurs(spareCfg(0), 'b6-tls-spares');
    const plainS = await startOurs(spareCfg(1), 'b6-stoptls-spares');
    servers.push(straight, tlsT, plainT, tlsS, plainS);
    const configs = [
      { name: 'straight out (this proxy, no gateway)', socks: straight.port, pid: straight.child.pid, target: echo },
      { name: 'this proxy, TLS tunnel', socks: tlsT.port, pid: tlsT.child.pid, target: echo, ours: 'tls' },
      { name: 'this proxy, "stop_tls" tunnel', socks: plainT.port, pid: plainT.child.pid, target: echo, ours: 'stop_tls' },
      { name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}`, socks: tlsS.port, pid: tlsS.child.pid, target: echo, ours: 'tls_spares' },
      { name: `this proxy, "stop_tls" tunnel, spareTunnels ${B6_SPARES}`, socks: plainS.port, pid: plainS.child.pid, target: echo, ours: 'stop_tls_spares' },
    ];
    if (env.have.stunnel4) {
      for (const resume of [false, true]) {
        const st = await startStunnel(env.have.stunnel4, env.dir, `127.0.0.1:${gw.ports[2]}`, resume);
        servers.push(st);
        configs.push({ name: st.name, pid: st.child.pid, target: `127.0.0.1:${st.port}`, stunnel: resume ? 'resume' : 'full' });
      }
    }
    for (const c of configs) await b6Sample(env, c, 8);  // warm-up, not counted
    const out = {};
    for (const conc of B6_CONCS) {
      const samples = await repeat(configs, (c) => b6Sample(env, c, conc));
      const rows = configs.map((c) => {
        const s = samples.get(c.name);
        const hs = s.reduce((a, x) => a + x.handshakes, 0);
        const resumed = s.reduce((a, x) => a + x.resumed, 0);
        const x25519 = s.reduce((a, x) => a + x.x25519, 0);
        return {
          name: c.name,
          kind: c.ours || c.stunnel || 'straight',
          cps: stat(s.map((x) => x.cps)),
          p50us: stat(s.map((x) => x.p50us)),
          p99us: stat(s.map((x) => x.p99us)),
          proxyCpuUs: stat(s.map((x) => x.proxyCpuUs)),
          gatewayCpuUs: stat(s.map((x) => x.gatewayCpuUs)),
          handshakes: hs,
          resumed,
          x25519,
          errors: s.reduce((a, x) => a + x.errors, 0),
        };
      });
      for (const r of rows) r.addedP50us = r.p50us.median - rows[0].p50us.median;
      out[`conc${conc}`] = rows;
    }
    const st = [];
    for (let r = 0; r < REPS; r++) st.push(await sTime(env, gw.ports[0]));
    out.sTime = { cps: stat(st.map((x) => x.cps)), cpuUs: stat(st.map((x) => x.cpuUs)) };
    return out;
  } finally {
    for (const srv of servers) await stop(srv.child);
    await stop(gw.child);
    env.b6gw = null;
  }
}

async function benchB7(env) {
  const echo = `127.0.0.1:${env.holdEchoPort}`;
  const gw = await startGateway(env.dir, ['tls', 'stop_tls', `direct:${echo}`], 'b7-gateway', ['--tickets', '2']);
  try {
    const gwCfg = (i) => ({ gateways: [{ name: 'bench', address: `127.0.0.1:${gw.ports[i]}` }], caCert: env.caPem });
    const viaSocks = (srv) => ({ ...srv, holdArgs: ['--socks', `127.0.0.1:${srv.port}`, '--target', echo] });
    const spares = (i) => ({ ...gwCfg(i), spareTunnels: B6_SPARES });
    const makers = [
      { name: 'this proxy, TLS tunnel', make: async () => viaSocks(await startOurs(gwCfg(0), 'b7-tls')) },
      { name: 'this proxy, "stop_tls" tunnel', make: async () => viaSocks(await startOurs(gwCfg(1), 'b7-stoptls')) },
      { name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}`, make: async () => viaSocks(await startOurs(spares(0), 'b7-tls-spares')) },
      { name: `this proxy, "stop_tls" tunnel, spareTunnels ${B6_SPARES}`, make: async () => viaSocks(await startOurs(spares(1), 'b7-stoptls-spares')) },
    ];
    if (env.have.stunnel4) {
      makers.push({
        name: 'stunnel4',
        make: async () => {
          const st = await startStunnel(env.have.stunnel4, env.dir, `127.0.0.1:${gw.ports[2]}`, false);
          return { ...st, holdArgs: ['--target', `127.0.0.1:${st.port}`] };
        },
      });
    }
    return await idleUsage(makers);
  } finally {
    await stop(gw.child);
  }
}

// ---- report ----------------------------------------------------------------------------

// ---- B8: real links ------------------------------------------------------------------

// 60 short CONNECTs one at a time through one config, from inside the
// client's namespace; with `firstApart` the first is timed on its own (a
// proxy's first CONNECT after its start, which spare tunnels must cover too).
async function b8Connects(ns, c, firstApart) {
  const load = (n) => {
    const args = ['load', '--target', c.target, '--conc', '1', '--ms', '600000', '--max', String(n)];
    if (c.socks) args.push('--socks', `127.0.0.1:${c.socks}`);
    return tool(args, `B8 ${c.name}`, ns);
  };
  const first = firstApart ? await load(1) : null;
  const r = await load(firstApart ? B8_CONNECTS - 1 : B8_CONNECTS);
  return { ...r, firstMs: first ? first.firstP50us / 1000 : null, errors: r.errors + (first ? first.errors : 0) };
}

// The round trip of a link: the median of 40 TCP connects across it. With
// ± 5 ms of jitter a median of 10 moved by a millisecond from one look to
// the next, four times that in a goal of 4 RTT.
async function linkRtt(ns, addr) {
  const r = await tool(['rtt', '--target', addr, '--rounds', '40'], `RTT to ${addr}`, ns);
  return r.p50us / 1000;
}

async function b8Link(env, links, link) {
  const cl = links.client;
  const host = links.addHost(link.delayMs, link.spreadMs, link.lossPct);
  const servers = [];
  const startedHere = (x) => (servers.push(x), x);
  try {
    const echo = startedHere({ child: startIn(host.ns, path.join(binDir, 'gwbench_tool'), ['echo', '--threads', '2', '--close-after', '32', '--host', host.addr], `b8-echo-${link.key}`) });
    const echoAddr = `${host.addr}:${(await nextJson(echo.child, 'B8 echo')).port}`;
    const listens = ['tls', 'stop_tls', `direct:${echoAddr}`];
    let nginx = null;
    if (link.bulk) {
      nginx = startedHere(await startNginx(env.have.nginx, env.dir, env.b8www, host.ns));
      listens.push(`direct:127.0.0.1:${nginx.port}`);
    }
    const gw = startedHere(await startGateway(env.dir, listens, `b8-gateway-${link.key}`, ['--tickets', '2', '--host', host.addr], host.ns));
    const rtt = await linkRtt(cl, echoAddr);
    const gwCfg = (i, extra = {}) => ({ gateways: [{ name: 'bench', address: `${host.addr}:${gw.ports[i]}` }], caCert: env.caPem, ...extra });
    const proxies = [
      { name: 'straight out (this proxy, no gateway)', cfg: {}, kind: 'straight' },
      { name: 'this proxy, TLS tunnel', cfg: gwCfg(0), kind: 'tls' },
      { name: 'this proxy, "stop_tls" tunnel', cfg: gwCfg(1), kind: 'stop_tls' },
      { name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}`, cfg: gwCfg(0, { spareTunnels: B6_SPARES }), kind: 'tls_spares', firstApart: true },
    ];
    if (env.earlyReply) {
      proxies.push({ name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}, earlyReply`, cfg: gwCfg(0, { spareTunnels: B6_SPARES, earlyReply: true }), kind: 'tls_spares_early', firstApart: true });
    }
    // Each server starts just before its row and stops after it, so that a
    // row's first CONNECT is the first after its gateway came into use, and
    // no other row's idle server shares the machine.
    const configs = [{ name: 'no proxy', kind: 'none', make: async () => ({ target: echoAddr }) }];
    for (const p of proxies) {
      configs.push({
        ...p,
        make: async () => {
          const srv = await startOurs(p.cfg, `b8-${p.kind}-${link.key}`, cl);
          return { srv, socks: srv.port, target: echoAddr };
        },
      });
    }
    if (env.have.stunnel4) {
      for (const resume of [false, true]) {
        configs.push({
          name: `stunnel4${resume ? ' with' : ' without'} session resumption`,
          kind: resume ? 'resume' : 'full',
          make: async () => {
            const srv = await startStunnel(env.have.stunnel4, env.dir, `${host.addr}:${gw.ports[2]}`, resume, { ns: cl, checkIP: host.addr });
            return { srv, target: `127.0.0.1:${srv.port}` };
          },
        });
      }
    }
    const rows = [];
    for (const c of configs) {
      const m = await c.make();
      try {
        // The proxy primes its spares when it starts; a client's first
        // CONNECT comes a moment later, well within their idle time.
        await sleep(B8_SETTLE_MS);
        const r = await b8Connects(cl, { ...c, ...m }, c.firstApart);
        rows.push({ name: c.name, kind: c.kind, p50ms: r.firstP50us / 1000, p99ms: r.firstP99us / 1000, firstMs: r.firstMs, conns: r.conns, errors: r.errors, load: os.loadavg()[0] });
      } finally {
        if (m.srv) await stop(m.srv.child);
      }
    }
    const rttAfter = await linkRtt(cl, echoAddr);
    // The rows ran between the two looks: their RTT is taken as the mean.
    const out = { ...link, addr: host.addr, rttMs: (rtt + rttAfter) / 2, rttBeforeMs: rtt, rttAfterMs: rttAfter, rows };
    if (link.bulk) {
      const tlsS = startedHere(await startOurs(gwCfg(0), `b8-bulk-${link.key}`, cl));
      const get = async (args, what) => {
        const r = await tool(['get', ...args, '--path', '/b8big'], what, cl);
        return r.bytesPerSec / 1e6;
      };
      const direct = await get(['--addr', `${host.addr}:${gw.ports[3]}`, '--tls', '--ca', env.caFile], 'B8 direct TLS stream');
      const tunnel = await get(['--addr', `127.0.0.1:${nginx.port}`, '--socks', `127.0.0.1:${tlsS.port}`], 'B8 bulk through the TLS tunnel');
      out.bulk = { MiB: B8_MIB, directMBps: direct, tunnelMBps: tunnel, ratio: tunnel / direct, load: os.loadavg()[0] };
    }
    return out;
  } finally {
    for (const x of servers.reverse()) await stop(x.child);
  }
}

// How often the first selection picks the gateway of lowest round trip,
// among ten behind links of 10–100 ms (± 5 ms). The list is shuffled for each
// pass, so that its order cannot decide.
async function b8Selection(env, links) {
  const hosts = [];
  const gws = [];
  try {
    for (let i = 0; i < 10; i++) {
      const h = links.addHost(5 * (i + 1), 2.5);
      const gw = await startGateway(env.dir, ['tls'], `b8-select-${i}`, ['--tickets', '2', '--host', h.addr], h.ns);
      gws.push(gw);
      hosts.push({ name: `rtt${10 * (i + 1)}`, address: `${h.addr}:${gw.ports[0]}` });
    }
    const cfg = { gateways: hosts, caCert: env.caPem, passes: B8_PASSES };
    const child = startIn(links.client, process.execPath, [path.join(__dirname, 'client_child.js'), 'select', JSON.stringify(cfg)], 'b8-select');
    const r = await nextJson(child, 'B8 selection', 30000 + B8_PASSES * 5000);
    await stop(child);
    const lowest = hosts[0].name;
    let eligible = 0;
    let pickedThere = 0;
    let picked = 0;
    for (const p of r.passes) {
      if (p.active === lowest) picked++;
      const others = Object.entries(p.pings).filter(([n, ms]) => n !== lowest && ms >= 0).map(([, ms]) => ms);
      const own = p.pings[lowest];
      if (own >= 0 && others.length && Math.min(...others) - own > B8_THRESHOLD_MS) {
        eligible++;
        if (p.active === lowest) pickedThere++;
      }
    }
    const leads = r.passes.map((p) => Math.min(...Object.entries(p.pings).filter(([n, ms]) => n !== lowest && ms >= 0).map(([, ms]) => ms)) - p.pings[lowest]);
    return { passes: r.passes.length, picked, eligible, pickedThere, leadMs: stat(leads), passMs: stat(r.passMs), load: os.loadavg()[0] };
  } finally {
    for (const gw of gws) await stop(gw.child);
  }
}

async function benchB8(env) {
  const why = netns.unavailable(which);
  if (why) {
    notes.push(`B8 skipped: it ${why}`);
    return null;
  }
  if (!env.have.nginx) notes.push('B8: nginx missing, no bulk download');
  netnsUsed = true;
  const links = new netns.Links(env.dir);
  try {
    const out = { links: [] };
    const defs = [
      { key: 'rtt40', label: 'RTT 40 ms', delayMs: 20, spreadMs: 0, lossPct: 0 },
      { key: 'rtt80', label: 'RTT 80 ± 5 ms, 0.5% loss each way', delayMs: 40, spreadMs: 2.5, lossPct: 0.5, bulk: !!env.have.nginx },
    ];
    for (const d of defs) out.links.push(await b8Link(env, links, d));
    out.selection = await b8Selection(env, links);
    return out;
  } finally {
    netns.teardown();
  }
}

function report() {
  const m = results.machine;
  console.log(`\nmachine: ${m.nproc} × ${m.cpu}, ${m.memGiB} GiB, Linux ${m.kernel}, node ${m.node}; ${m.date}`);
  console.log(`every figure: median of ${REPS} runs, min–max beside it; ratios between medians`);
  const b1 = results.B1;
  if (b1) {
    table(
      `B1 bulk download, one stream, straight out (${b1.sizeMiB} MiB from nginx/sendfile)`,
      ['config', 'MB/s', 'min–max', '×L', 'client CPU', 'curl MB/s', 'curl min–max', 'curl ×L'],
      b1.rows.map((r) => [r.name, fmt(r.MBps.median), range(r.MBps), fmt(r.xL, 2), `${fmt(r.clientCpu.median * 100)}%`, fmt(r.curlMBps.median), range(r.curlMBps), fmt(r.curlxL, 2)]),
    );
  }
  const b2 = results.B2;
  if (b2) {
    table(
      'B2 bulk download through a gateway tunnel (gateway: gwbench_gateway)',
      ['config', 'MB/s', 'min–max', '×ceiling', '×L', 'client CPU', 'curl MB/s', 'curl min–max'],
      b2.rows.map((r) => [r.name, fmt(r.MBps.median), range(r.MBps), fmt(r.xCeiling, 2), fmt(r.xL, 2), `${fmt(r.clientCpu.median * 100)}%`, fmt(r.curlMBps.median), range(r.curlMBps)]),
    );
  }
  const b3 = results.B3;
  if (b3) {
    for (const [k, rows] of Object.entries(b3)) {
      table(
        `B3 short CONNECTs, ${k.slice(4)} at a time (connect, SOCKS5 CONNECT, 32 bytes echoed, close)`,
        ['config', 'conn/s', 'min–max', '×direct', 'p50 µs', 'min–max', 'p99 µs', 'min–max', 'added p50 µs', 'server CPU µs/conn', 'min–max', 'exchange p50 µs', 'min–max', 'errors'],
        rows.map((r) => [
          r.name, fmt(r.cps.median), range(r.cps), fmt(r.xDirect, 2), fmt(r.p50us.median), range(r.p50us), fmt(r.p99us.median), range(r.p99us), fmt(r.addedP50us),
          fmt(r.serverCpuUs?.median, 1), r.serverCpuUs ? range(r.serverCpuUs, 1) : '-', fmt(r.exchangeP50us?.median), r.exchangeP50us ? range(r.exchangeP50us) : '-', r.errors,
        ]),
      );
    }
    const f = results.B3floor;
    if (f) {
      table(
        'B3 ceiling one at a time: a SOCKS5 CONNECT adds at least 3 round trips between processes',
        ['figure', 'value', 'min–max'],
        [
          ['round trip, 32 bytes, loopback TCP between two processes (p50 µs)', fmt(f.rttUs.median, 1), range(f.rttUs, 1)],
          ['best ratio any proxy can reach: direct p50 / (direct p50 + 3 round trips)', fmt(f.ceiling, 2), ''],
        ],
      );
    }
  }
  const b4 = results.B4;
  if (b4) {
    table(
      'B4 idle relayed connections: added resident memory, threads and descriptors per connection',
      ['server', 'KiB/conn @500', 'min–max', 'KiB/conn @1000', 'min–max', 'threads/conn', 'fds/conn', 'held', 'errors'],
      b4.rows.map((r) => [r.name, fmt(r.n500.kibPerConn.median, 1), range(r.n500.kibPerConn, 1), fmt(r.n1000.kibPerConn.median, 1), range(r.n1000.kibPerConn, 1), fmt(r.n1000.threadsPerConn.median, 2), fmt(r.n1000.fdsPerConn.median, 2), r.n1000.held, r.errors]),
    );
  }
  const b5 = results.B5;
  if (b5) {
    table(
      `B5 one ping pass over ${b5.gateways} gateways, answers delayed 0–${b5.maxDelayMs} ms`,
      ['figure', 'ms', 'min–max'],
      [
        ['pass over all gateways', fmt(b5.pass.median, 1), range(b5.pass, 1)],
        ['slowest gateway alone', fmt(b5.single.median, 1), range(b5.single, 1)],
        ['largest ping time reported', fmt(b5.maxPingMs.median, 1), range(b5.maxPingMs, 1)],
        ['pass / slowest alone', fmt(b5.ratio, 2), ''],
      ],
    );
  }
  const b6 = results.B6;
  if (b6) {
    for (const k of B6_CONCS.map((c) => `conc${c}`)) {
      table(
        `B6 short CONNECTs through the gateway, ${k.slice(4)} at a time (gateway: gwbench_gateway, TLS 1.3 tickets)`,
        ['config', 'conn/s', 'min–max', 'p50 µs', 'min–max', 'p99 µs', 'added p50 µs', 'proxy CPU µs/conn', 'gateway CPU µs/conn', 'resumed', 'X25519', 'errors'],
        b6[k].map((r) => [
          r.name, fmt(r.cps.median), range(r.cps), fmt(r.p50us.median), range(r.p50us), fmt(r.p99us.median), fmt(r.addedP50us),
          fmt(r.proxyCpuUs.median), fmt(r.gatewayCpuUs.median), r.handshakes ? `${r.resumed}/${r.handshakes}` : '-',
          r.handshakes ? `${r.x25519}/${r.handshakes}` : '-', r.errors,
        ]),
      );
    }
    table(
      'B6 bare client handshake rate (openssl s_time -new against the same gateway, one at a time)',
      ['figure', 'value', 'min–max'],
      [
        ['handshakes/s', fmt(b6.sTime.cps.median), range(b6.sTime.cps)],
        ['client CPU µs per handshake', fmt(b6.sTime.cpuUs.median), range(b6.sTime.cpuUs)],
      ],
    );
  }
  const b7 = results.B7;
  if (b7) {
    table(
      'B7 idle gateway tunnels: added resident memory, threads and descriptors per connection',
      ['server', 'KiB/conn @500', 'min–max', 'KiB/conn @1000', 'min–max', 'threads/conn', 'fds/conn', 'held', 'errors'],
      b7.rows.map((r) => [r.name, fmt(r.n500.kibPerConn.median, 1), range(r.n500.kibPerConn, 1), fmt(r.n1000.kibPerConn.median, 1), range(r.n1000.kibPerConn, 1), fmt(r.n1000.threadsPerConn.median, 2), fmt(r.n1000.fdsPerConn.median, 2), r.n1000.held, r.errors]),
    );
  }
  const b8 = results.B8;
  if (b8) {
    for (const l of b8.links) {
      const rt = (ms) => fmt(ms / l.rttMs, 2);
      table(
        `B8 ${B8_CONNECTS} short CONNECTs one at a time over a link of ${l.label} (measured RTT ${fmt(l.rttMs, 1)} ms: ${fmt(l.rttBeforeMs, 1)} before the rows, ${fmt(l.rttAfterMs, 1)} after); connect to first echoed byte`,
        ['config', 'p50 ms', 'p50 RTTs', 'p99 ms', 'p99 RTTs', 'first CONNECT ms', 'errors', 'load'],
        l.rows.map((r) => [r.name, fmt(r.p50ms, 1), rt(r.p50ms), fmt(r.p99ms, 1), rt(r.p99ms), r.firstMs === null ? '-' : fmt(r.firstMs, 1), r.errors, fmt(r.load, 1)]),
      );
      if (l.bulk) {
        table(
          `B8 bulk download of ${l.bulk.MiB} MiB over the link of ${l.label}`,
          ['path', 'MB/s', '× direct TLS stream', 'load'],
          [
            ["gateway's direct TLS stream", fmt(l.bulk.directMBps, 2), '1.00', fmt(l.bulk.load, 1)],
            ['through the TLS tunnel', fmt(l.bulk.tunnelMBps, 2), fmt(l.bulk.ratio, 2), ''],
          ],
        );
      }
    }
    const sel = b8.selection;
    table(
      'B8 first selection (connectGateways) among 10 gateways at RTT 10–100 ms, ± 5 ms',
      ['figure', 'value'],
      [
        ['passes', sel.passes],
        ['lowest-RTT gateway picked', `${sel.picked}/${sel.passes}`],
        [`passes where its ping led the next by > ${B8_THRESHOLD_MS} ms`, sel.eligible],
        ['picked in those', `${sel.pickedThere}/${sel.eligible}`],
        ['its lead over the next, ms (median, min–max)', `${fmt(sel.leadMs.median)} (${range(sel.leadMs)})`],
        ['one connectGateways, ms (median, min–max)', `${fmt(sel.passMs.median)} (${range(sel.passMs)})`],
        ['load', fmt(sel.load, 1)],
      ],
    );
  }
  goals();
  if (notes.length) console.log(`\nnotes:\n${notes.map((n) => `- ${n}`).join('\n')}`);
}

function goals() {
  const lines = [];
  const check = (ok, text) => lines.push(`${ok ? 'met ' : 'MISS'}  ${text}`);
  const b1 = results.B1;
  if (b1) {
    const ours = b1.rows.find((r) => r.name === 'this proxy');
    const peers = b1.rows.filter((r) => r.name !== 'this proxy' && !r.name.startsWith('limit'));
    check(ours.xL >= 0.8, `B1 this proxy ${fmt(ours.xL, 2)} × L (goal ≥ 0.80)`);
    check(peers.every((p) => ours.MBps.median > p.MBps.median), `B1 ahead of every peer (${peers.map((p) => `${p.name} ${fmt(p.xL, 2)} × L`).join(', ')})`);
  }
  const b2 = results.B2;
  if (b2) {
    const tls = b2.rows.find((r) => r.name === 'tunnel inside TLS');
    const plain = b2.rows.find((r) => r.name.startsWith('tunnel after'));
    check(tls.xCeiling >= 0.8, `B2 TLS tunnel ${fmt(tls.xCeiling, 2)} × the gateway's direct TLS stream (goal ≥ 0.80)`);
    check(plain.xL >= 0.8, `B2 "stop_tls" tunnel ${fmt(plain.xL, 2)} × L (goal ≥ 0.80)`);
  }
  const b3 = results.B3;
  if (b3) {
    const o1 = b3.conc1.find((r) => r.name === 'this proxy');
    const o64 = b3.conc64.find((r) => r.name === 'this proxy');
    const ceiling = results.B3floor ? `; ceiling for any proxy here ${fmt(results.B3floor.ceiling, 2)}` : '';
    check(o1.xDirect >= 0.5, `B3 one at a time ${fmt(o1.xDirect, 2)} × direct (goal ≥ 0.50${ceiling})`);
    check(o64.xDirect >= 0.35, `B3 64 at a time ${fmt(o64.xDirect, 2)} × direct (goal ≥ 0.35)`);
    const peers = b3.conc1.filter((r) => r.name !== 'this proxy' && !r.name.startsWith('direct'));
    if (peers.length) {
      const best = Math.min(...peers.map((p) => p.addedP50us));
      check(o1.addedP50us < best, `B3 added p50 ${fmt(o1.addedP50us)} µs, best peer ${fmt(best)} µs`);
    }
    const ms1 = b3.conc1.find((r) => r.name === 'microsocks');
    if (ms1) {
      const m = (r, k) => r[k]?.median;
      const ahead = o1.cps.median > ms1.cps.median && m(o1, 'serverCpuUs') < m(ms1, 'serverCpuUs') && m(o1, 'exchangeP50us') < m(ms1, 'exchangeP50us');
      check(
        ahead,
        `B3 one at a time ahead of microsocks: rate ${fmt(o1.cps.median)} vs ${fmt(ms1.cps.median)} conn/s, ` +
          `CPU ${fmt(m(o1, 'serverCpuUs'), 1)} vs ${fmt(m(ms1, 'serverCpuUs'), 1)} µs per CONNECT, ` +
          `exchange p50 ${fmt(m(o1, 'exchangeP50us'))} vs ${fmt(m(ms1, 'exchangeP50us'))} µs`,
      );
    }
  }
  const b4 = results.B4;
  if (b4) {
    const ours = b4.rows.find((r) => r.name === 'this proxy');
    const ms = b4.rows.find((r) => r.name === 'microsocks');
    const limit = ms ? ms.n1000.kibPerConn.median : 15;
    check(ours.n1000.kibPerConn.median <= limit, `B4 ${fmt(ours.n1000.kibPerConn.median, 1)} KiB per idle relay (microsocks ${fmt(limit, 1)})`);
    check(ours.n1000.held === 1000 && ours.errors === 0, `B4 1,000 relays held, ${ours.errors} errors`);
  }
  const b5 = results.B5;
  if (b5) check(b5.ratio <= 1.2 && b5.failed === 0, `B5 pass ${fmt(b5.ratio, 2)} × the slowest ping alone (goal ≤ 1.20), ${b5.failed} failed`);
  const b6 = results.B6;
  if (b6) {
    const by = (rows, kind) => rows.find((r) => r.kind === kind);
    const t1 = by(b6.conc1, 'tls');
    const t64 = by(b6.conc64, 'tls');
    const sr1 = by(b6.conc1, 'resume');
    const sf1 = by(b6.conc1, 'full');
    const sr64 = by(b6.conc64, 'resume');
    if (sr1 && sf1 && sr64) {
      const x = (a, b) => a.cps.median / b.cps.median;
      // The goals for the default set-up, then with connections kept ready.
      for (const [kind, label] of [['tls', 'TLS tunnel'], ['tls_spares', `TLS tunnel, spareTunnels ${B6_SPARES}`]]) {
        const a1 = by(b6.conc1, kind);
        const a64 = by(b6.conc64, kind);
        if (!a1 || !a64) continue;
        check(x(a1, sr1) >= 1.3, `B6 ${label} one at a time ${fmt(x(a1, sr1), 2)} × stunnel4 with resumption (goal ≥ 1.30)`);
        check(x(a1, sf1) >= 2, `B6 ${label} one at a time ${fmt(x(a1, sf1), 2)} × stunnel4 without resumption (goal ≥ 2.00)`);
        check(x(a64, sr64) >= 1.5, `B6 ${label} 64 at a time ${fmt(x(a64, sr64), 2)} × stunnel4 with resumption (goal ≥ 1.50)`);
        check(a1.addedP50us <= 0.5 * sr1.addedP50us, `B6 ${label} added p50 ${fmt(a1.addedP50us)} µs, stunnel4 with resumption ${fmt(sr1.addedP50us)} µs (goal ≤ 0.5 ×)`);
      }
    }
    // Spares are a latency aid; they must not cost rate at any load.
    for (const conc of B6_CONCS) {
      const rows = b6[`conc${conc}`];
      for (const [kind, label] of [['tls', 'TLS tunnel'], ['stop_tls', '"stop_tls" tunnel']]) {
        const a = by(rows, kind);
        const sp = by(rows, `${kind}_spares`);
        if (!a || !sp) continue;
        const x = sp.cps.median / a.cps.median;
        check(x >= 0.95, `B6 ${label} ${conc} at a time: spareTunnels ${B6_SPARES} ${fmt(x, 2)} × without (goal ≥ 0.95)`);
      }
    }
    check(t1.resumed > 0, `B6 TLS tunnel resumed ${t1.resumed} of ${t1.handshakes} handshakes one at a time`);
  }
  const b7 = results.B7;
  if (b7) {
    const t = b7.rows.find((r) => r.name === 'this proxy, TLS tunnel');
    const p = b7.rows.find((r) => r.name.includes('"stop_tls"'));
    check(t.n1000.kibPerConn.median <= 25 && t.n1000.threadsPerConn.median <= 1.05, `B7 TLS tunnel ${fmt(t.n1000.kibPerConn.median, 1)} KiB and ${fmt(t.n1000.threadsPerConn.median, 2)} threads per idle connection (goal ≤ 25 KiB, 1 thread)`);
    check(p.n1000.kibPerConn.median <= 12, `B7 "stop_tls" tunnel ${fmt(p.n1000.kibPerConn.median, 1)} KiB per idle connection (goal ≤ 12)`);
    check(t.n1000.held === 1000 && p.n1000.held === 1000 && t.errors + p.errors === 0, `B7 1,000 tunnels held, ${t.errors + p.errors} errors`);
  }
  const b8 = results.B8;
  if (b8) {
    const l80 = b8.links.find((l) => l.key === 'rtt80');
    const by = (kind) => l80.rows.find((r) => r.kind === kind);
    const rtt = l80.rttMs;
    const goal = (kind, label, n, withFirst) => {
      const r = by(kind);
      if (!r) return;
      const worst = withFirst ? Math.max(r.p50ms, r.firstMs) : r.p50ms;
      const first = r.firstMs === null ? '' : withFirst ? `, first CONNECT ${fmt(r.firstMs, 1)} ms` : ` (first CONNECT, not counted: ${fmt(r.firstMs, 1)} ms)`;
      check(
        worst <= n * rtt + 5,
        `B8 ${label} first byte on the 80 ms link: p50 ${fmt(r.p50ms, 1)} ms${first} (goal ≤ ${n} RTT + 5 = ${fmt(n * rtt + 5, 1)} ms)`,
      );
    };
    goal('tls', 'TLS tunnel', 4, false);
    goal('tls_spares', `TLS tunnel, spareTunnels ${B6_SPARES}`, 2, true);
    // The first CONNECT per gateway is not in this goal: its first bytes (and
    // so its reply) wait for the answer, since until a tunnel of the gateway
    // stayed inside TLS they could be sent the wrong way. It is shown beside.
    goal('tls_spares_early', `TLS tunnel, spareTunnels ${B6_SPARES}, earlyReply`, 1, false);
    if (l80.bulk) check(l80.bulk.ratio >= 0.9, `B8 bulk on the lossy link ${fmt(l80.bulk.ratio, 2)} × the direct TLS stream (goal ≥ 0.90)`);
    const sel = b8.selection;
    const share = sel.eligible ? sel.pickedThere / sel.eligible : NaN;
    check(sel.eligible > 0 && share >= 0.95, `B8 selection picked the lowest-RTT gateway in ${sel.pickedThere} of ${sel.eligible} passes where it led by > ${B8_THRESHOLD_MS} ms (goal ≥ 95%)`);
  }
  if (lines.length) console.log(`\ngoals:\n${lines.join('\n')}`);
  results.goals = lines;
}

// ---- main ------------------------------------------------------------------------------------

async function main() {
  results.machine = machine();
  const have = ensurePackages();
  build();

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gwbench-'));
  tempDirs.push(dir);
  fs.chmodSync(dir, 0o755);
  logDir = dir;
  // The file lives on tmpfs when there is one, so no disk is measured.
  const shm = fs.existsSync('/dev/shm') ? fs.mkdtempSync('/dev/shm/gwbench-') : fs.mkdtempSync(path.join(dir, 'www-'));
  tempDirs.push(shm);
  fs.chmodSync(shm, 0o755);
  const big = path.join(shm, 'big');
  fs.closeSync(fs.openSync(big, 'w', 0o644));
  fs.truncateSync(big, SIZE_MIB * 1048576);

  const { generateCerts } = require('../test/emulator/certs.js');
  // B8's gateways listen on their namespaces' addresses.
  const certs = generateCerts({ extraNames: ONLY.has('B8') ? Array.from({ length: 12 }, (_, i) => `IP:10.201.0.${10 + i}`) : [] });
  const caFile = path.join(dir, 'ca.pem');
  fs.writeFileSync(caFile, certs.caPem);
  fs.writeFileSync(path.join(dir, 'gw-cert.pem'), certs.default.cert);
  fs.writeFileSync(path.join(dir, 'gw-key.pem'), certs.default.key, { mode: 0o600 });

  const env = { have, dir, caFile, caPem: certs.caPem, proxies: [], earlyReply: true };
  if (ONLY.has('B8')) {
    // B8's download, on tmpfs as B1's.
    fs.closeSync(fs.openSync(path.join(shm, 'b8big'), 'w', 0o644));
    fs.truncateSync(path.join(shm, 'b8big'), B8_MIB * 1048576);
    env.b8www = shm;
  }
  const needBulk = ONLY.has('B1') || ONLY.has('B2');
  if (needBulk) {
    if (!have.nginx) throw new Error('nginx is needed for B1 and B2');
    env.nginx = await startNginx(have.nginx, dir, shm);
  }
  // B3's echo server ends each connection itself once it has echoed the 32
  // bytes; B4's keeps its connections open.
  const echo = start(path.join(binDir, 'gwbench_tool'), ['echo', '--threads', '4', '--close-after', '32'], 'echo');
  env.echoPort = (await nextJson(echo, 'echo')).port;
  const holdEcho = start(path.join(binDir, 'gwbench_tool'), ['echo', '--threads', '2'], 'echo-hold');
  env.holdEchoPort = (await nextJson(holdEcho, 'echo')).port;

  if (ONLY.has('B1') || ONLY.has('B3')) {
    // Each server leads a process group of its own (start() detaches it), so
    // its pid names every thread and process whose CPU B3 counts: the Node
    // process that holds this proxy, microsocks, dante and what it forks.
    const proxy = (srv) => ({ name: srv.name, socks: srv.port, pid: srv.child.pid });
    env.proxies.push({ ...proxy(await startOurs({}, 'ours')), name: 'this proxy' });
    if (have.microsocks) env.proxies.push(proxy(await startMicrosocks(have.microsocks)));
    if (have.danted) env.proxies.push(proxy(await startDante(have.danted, dir)));
  }
  if (ONLY.has('B2')) {
    env.gw = await startGateway(dir, ['tls', 'stop_tls', `direct:127.0.0.1:${env.nginx.port}`], 'gateway');
    const gwCfg = (i) => ({ gateways: [{ name: 'bench', address: `127.0.0.1:${env.gw.ports[i]}` }], caCert: certs.caPem });
    env.tunnelTls = await startOurs(gwCfg(0), 'ours-tls');
    env.tunnelPlain = await startOurs(gwCfg(1), 'ours-stoptls');
  }

  if (ONLY.has('B1')) results.B1 = await benchB1(env);
  if (ONLY.has('B2')) results.B2 = await benchB2(env, results.B1 && results.B1.rows[0]);
  if (ONLY.has('B3')) {
    results.B3 = await benchB3(env);
    results.B3floor = floorB3;
  }
  if (ONLY.has('B4')) results.B4 = await benchB4(env);
  if (ONLY.has('B5')) results.B5 = await benchB5(env);
  if (ONLY.has('B6')) results.B6 = await benchB6(env);
  if (ONLY.has('B7')) results.B7 = await benchB7(env);
  if (ONLY.has('B8')) results.B8 = await benchB8(env);

  report();
  const outDir = path.join(__dirname, 'out');
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'results.json'), JSON.stringify(results, null, 2) + '\n');
  const m = results.machine;
  const head = `${m.nproc} × ${m.cpu}, ${m.memGiB} GiB, Linux ${m.kernel}, node ${m.node}; ${m.date.slice(0, 10)}; median of ${REPS} runs, min–max beside it`;
  fs.writeFileSync(path.join(outDir, 'results.md'), [head, '', ...markdown, ...(results.goals || []).map((g) => `    ${g}`), ''].join('\n'));
  console.log(`\nresults: ${path.relative(process.cwd(), path.join(outDir, 'results.json'))}`);

  for (const c of [...children]) await stop(c);
}

main().then(
  () => {
    killAll();
    process.exit(0);
  },
  (e) => {
    console.error(`bench: ${e.stack || e}`);
    console.error(`bench: the logs are kept in ${logDir}`);
    killAll(true);
    process.exit(1);
  },
);
