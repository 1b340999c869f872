#!/usr/bin/env node
'use strict';
// What the control port costs the proxy, printed as figures (not a test):
//
//   1. Short CONNECTs as the bench's B3 makes them (connect, SOCKS5 CONNECT,
//      32 bytes echoed, close; gwbench_tool load, 1 and 64 at a time) against
//      one proxy process without a control server and one with a control
//      server listening and no page open, in alternation: connections per
//      second, p50 and the proxy process's CPU per CONNECT.
//   2. The CPU share of `gwclient proxy --control` with two emulator gateways
//      while headless Chromium keeps the dashboard open: idle, and with live
//      connections streaming through the proxy.
//
//   node scripts/control-cost.js [--reps N] [--seconds S]
//
// Needs the bench's tools built (cmake -S . -B build-bench -DGW_BUILD_BENCH=ON;
// cmake --build build-bench --target jsbind gwbench_tool) and chromium.
// Everything listens on 127.0.0.1 only; the browser resolves no other name.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.GW_BUILD_DIR || path.join(root, 'build-bench');
const tool = path.join(buildDir, 'bench', 'gwbench_tool');
const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const REPS = arg('--reps', 5);
const SECONDS = arg('--seconds', 30);
const CLK_TCK = 100;
const children = new Set();

function cpuSeconds(pid) {
  // Fields after the command name: utime and stime are the 12th and 13th;
  // the children's that were waited for follow.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / CLK_TCK;
}

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], ...opts });
  children.add(child);
  child.on('exit', () => children.delete(child));
  let buf = '';
  const lines = [];
  const waiters = [];
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
      for (const w of waiters.splice(0)) w();
    }
  });
  child.next = (re, ms = 20000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`${cmd}: no line ${re}`)), ms);
    const check = () => {
      const idx = lines.findIndex((l) => re.test(l));
      if (idx >= 0) {
        clearTimeout(t);
        resolve(re.exec(lines.splice(idx, 1)[0]));
      } else waiters.push(check);
    };
    check();
  });
  return child;
}

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = start(cmd, args);
    let out = '';
    child.stdout.removeAllListeners('data');
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out.trim().split('\n').pop())) : reject(new Error(`${cmd} exit ${code}`))));
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// The proxy process: a GatewayClient with its proxy and, if asked, a control
// server with no page open.
const CHILD = `
  const { GatewayClient } = require(${JSON.stringify(path.join(root, 'index.js'))});
  const { serve } = require(${JSON.stringify(path.join(root, 'control'))});
  (async () => {
    const client = new GatewayClient({ logLevel: 3 });
    await client.startProxy({ localHost: '127.0.0.1', localPort: '0' });
    const port = Number(client.getStatus().proxyAddress.split(':').pop());
    const control = process.argv[1] === 'control' ? await serve(client, {}) : null;
    console.log(JSON.stringify({ port, control: control && control.url }));
    process.stdin.resume();
    process.stdin.on('end', async () => { if (control) await control.close(); await client.close(); });
  })();
`;

async function b3() {
  const echo = start(tool, ['echo', '--threads', '4', '--close-after', '32']);
  const echoPort = JSON.parse((await echo.next(/^\{.*\}$/))[0]).port;
  const procs = {};
  for (const name of ['plain', 'control']) {
    const p = start(process.execPath, ['-e', CHILD, name], { env: { ...process.env, GW_ADDON_PATH: path.join(buildDir, 'jsbind.node') } });
    procs[name] = { child: p, ...JSON.parse((await p.next(/^\{.*\}$/))[0]) };
  }
  const load = async (name, conc, ms) => {
    const p = procs[name];
    const c0 = cpuSeconds(p.child.pid);
    const r = await run(tool, ['load', '--target', `127.0.0.1:${echoPort}`, '--conc', String(conc), '--ms', String(ms),
      '--max', '40000', '--socks', `127.0.0.1:${p.port}`]);
    return { ...r, cpuUs: ((cpuSeconds(p.child.pid) - c0) * 1e6) / Math.max(1, r.conns) };
  };
  for (const name of Object.keys(procs)) await load(name, 8, 300);
  const rows = [];
  for (const conc of [1, 64]) {
    const got = { plain: [], control: [] };
    for (let r = 0; r < REPS; r++) {
      for (const name of r % 2 ? ['control', 'plain'] : ['plain', 'control']) got[name].push(await load(name, conc, 1500));
    }
    for (const name of ['plain', 'control']) {
      const s = got[name];
      rows.push({ conc, name, cps: median(s.map((x) => x.cps)), min: Math.min(...s.map((x) => x.cps)),
        max: Math.max(...s.map((x) => x.cps)), p50us: median(s.map((x) => x.p50us)), cpuUs: median(s.map((x) => x.cpuUs)),
        errors: s.reduce((a, x) => a + x.errors, 0) });
    }
  }
  for (const p of Object.values(procs)) p.child.stdin.end();
  echo.kill();
  return rows;
}

async function pageOpen() {
  const puppeteer = require('puppeteer-core');
  const { GatewayEmulator } = require('../test/emulator/gateway-emulator.js');
  const { sharedCerts } = require('../test/emulator/certs.js');
  const socks = require('../test/js/helpers/socks5.js');
  const certs = sharedCerts();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gwclient-cost-'));
  fs.writeFileSync(path.join(tmp, 'ca.pem'), certs.caPem);
  const eu = new GatewayEmulator({ name: 'eu', certs });
  const us = new GatewayEmulator({ name: 'us', certs, script: { status: { delayMs: 40 } } });
  await Promise.all([eu.start(), us.start()]);
  const src = net.createServer((s) => {
    const t = setInterval(() => s.write(Buffer.alloc(16384, 0x61)), 20);
    s.on('close', () => clearInterval(t));
    s.on('error', () => {});
  });
  await new Promise((r) => src.listen(0, '127.0.0.1', r));
  const cli = start(process.execPath, [path.join(root, 'bin', 'gwclient.js'), 'proxy', '--gateway', `eu=${eu.address}`,
    '--gateway', `us=${us.address}`, '--ca', path.join(tmp, 'ca.pem'), '--listen', '0', '--control', '0', '--log-level', '1'],
  { env: { ...process.env, GW_ADDON_PATH: path.join(buildDir, 'jsbind.node') } });
  const proxyPort = Number((await cli.next(/^proxy listening on .*:(\d+)$/))[1]);
  const url = (await cli.next(/^control listening on (\S+)$/))[1];
  const browser = await puppeteer.launch({
    executablePath: process.env.GW_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: path.join(tmp, 'profile'),
    args: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector('#gateways tr[data-gateway]');
  const share = async (label) => {
    const c0 = cpuSeconds(cli.pid);
    const t0 = process.hrtime.bigint();
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    return { label, seconds: wall, cpuPercent: (100 * (cpuSeconds(cli.pid) - c0)) / wall };
  };
  const out = [await share('page open, proxy idle')];
  const conns = [];
  for (let i = 0; i < 5; i++) {
    const c = await socks.connect(proxyPort, '127.0.0.1', src.address().port);
    c.socket.resume();
    c.socket.on('error', () => {});
    conns.push(c.socket);
  }
  // The relay's own cost is the engine's; the page's share is the
  // difference to the same load with the page closed.
  const withPage = await share('page open, 5 live tunnels at ~0.8 MB/s each');
  await page.close();
  const without = await share('page closed, the same 5 tunnels');
  out.push(withPage, without);
  for (const s of conns) s.destroy();
  await browser.close();
  cli.kill('SIGTERM');
  await Promise.all([eu.stop(), us.stop()]);
  src.close();
  fs.rmSync(tmp, { recursive: true, force: true });
  return out;
}

(async () => {
  console.log(`control port cost, ${os.cpus().length} CPUs (${os.cpus()[0].model}), ${REPS} reps, ${SECONDS} s windows`);
  console.log('\nshort CONNECTs (B3 method): proxy alone vs proxy with a control server and no page open');
  console.log('at a time | proxy            | conn/s median (min-max) | p50 µs | proxy CPU µs/CONNECT | errors');
  for (const r of await b3()) {
    console.log(`${String(r.conc).padStart(9)} | ${r.name === 'plain' ? 'alone           ' : 'with --control  '} | `
      + `${r.cps.toFixed(0).padStart(6)} (${r.min.toFixed(0)}-${r.max.toFixed(0)}) | ${r.p50us.toFixed(0).padStart(6)} | `
      + `${r.cpuUs.toFixed(1).padStart(20)} | ${r.errors}`);
  }
  console.log('\nCPU of gwclient proxy --control (one core = 100%)');
  for (const r of await pageOpen()) console.log(`${r.label}: ${r.cpuPercent.toFixed(2)}% over ${r.seconds.toFixed(1)} s`);
})().catch((err) => {
  console.error(err);
  process.exitCode = 1;
}).finally(() => {
  for (const c of children) c.kill('SIGKILL');
});
