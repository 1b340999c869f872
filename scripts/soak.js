#!/usr/bin/env node
// Load and soak run of the local proxy, byte-checked, with the proxy
// processes' threads, descriptors and memory sampled along the way.
//
//   node scripts/soak.js [--minutes M] [--clients N] [--short]
//
// Defaults: 10 minutes, 200 clients; --short is 45 s with 50 clients (for CI).
// Processes, so that the CPU is shared out:
//   - this one: the SOCKS5 clients, which send random data and check with
//     sha256 that the echo brings back exactly what they sent;
//   - an echo server (which echoes an announced number of bytes and then ends
//     its side, so that each relay also carries a half-close back);
//   - the gateway emulator (test/emulator/cli.js) with two gateways, one
//     keeping its tunnels in TLS, one switching them to plain TCP (stop_tls);
//   - proxy process "tunnel": two clients of the addon, each connected to one
//     of the gateways, each with its proxy;
//   - proxy process "direct": one client that is not connected, whose proxy
//     goes straight out.
// Half of the SOCKS5 clients go through the tunnels (split between TLS and
// stop_tls), half straight out. Each client reconnects for every transfer,
// with sizes from 1 KiB to 8 MiB (log-uniform); one transfer in twenty is
// abandoned half-way on purpose (a reset), which is not an error.
//
// Fails (exit status 1) when a byte differs, a transfer fails or stalls, or
// the proxy processes' threads, descriptors or resident memory keep growing:
// the mean of the last third of the samples is compared with the mean of the
// first third (after a warm-up), and once the load has stopped the thread
// and descriptor counts must come back to where they were before it began.
'use strict';

const crypto = require('node:crypto');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const { ProxyAgent } = require('../test/js/helpers/proxy-agent.js');

const root = path.resolve(__dirname, '..');

function parseArgs(argv) {
  const o = { minutes: 10, clients: 200 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--short') Object.assign(o, { minutes: 0.75, clients: 50 });
    else if (a === '--minutes') o.minutes = Number(argv[++i]);
    else if (a === '--clients') o.clients = Number(argv[++i]);
    else if (a === '--help' || a === '-h') {
      console.log('usage: node scripts/soak.js [--minutes M] [--clients N] [--short]');
      process.exit(0);
    } else {
      console.error(`soak: unknown argument ${a}`);
      process.exit(2);
    }
  }
  if (!(o.minutes > 0) || !(o.clients >= 4)) {
    console.error('soak: --minutes must be positive and --clients at least 4');
    process.exit(2);
  }
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const durationMs = Math.round(opts.minutes * 60000);
const sampleEveryMs = durationMs <= 120000 ? 2000 : 5000;
const warmUpMs = Math.min(15000, durationMs * 0.1);
const TRANSFER_TIMEOUT_MS = 120000;
const MIN_SIZE = 1 << 10;
const MAX_SIZE = 8 << 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- helper processes ------------------------------------------------------

// A child speaking JSON lines: one reply per command, in order.
class LineChild {
  constructor(args, env = {}) {
    this.proc = spawn(process.execPath, args, { cwd: root, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiters = [];
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.lines.on('line', (l) => {
      const w = this.waiters.shift();
      if (w) w(JSON.parse(l));
    });
    this.proc.stdin.on('error', () => {});
  }

  next(timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no reply from a helper process')), timeoutMs);
      this.waiters.push((v) => {
        clearTimeout(timer);
        resolve(v);
      });
    });
  }

  async call(cmd) {
    const reply = this.next();
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    const r = await reply;
    if (r.ok === false) throw new Error(`${cmd.cmd}: ${r.error}`);
    return r;
  }

  stop() {
    if (this.proc.exitCode !== null) return Promise.resolve();
    const gone = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    return gone.then(() => clearTimeout(t));
  }
}

// The echo server reads an 8-byte big-endian length, echoes that many bytes
// and then ends its side first. Whoever closes first keeps the TIME_WAIT: with
// the servers closing first (the echo, then the gateway and the proxy passing
// the end on), the closed connections hold listening ports only, and some
// 300 connections a second for minutes do not use up the ephemeral ports
// that the rest of the machine needs.
const ECHO_SOURCE = `
  const net = require('node:net');
  const s = net.createServer({ allowHalfOpen: true }, (c) => {
    let head = Buffer.alloc(0);
    let left = -1;
    c.on('error', () => {});
    c.on('data', (d) => {
      if (left === 0) return;
      if (left < 0) {
        head = Buffer.concat([head, d]);
        if (head.length < 8) return;
        left = Number(head.readBigUInt64BE(0));
        d = head.subarray(8);
      }
      const n = Math.min(d.length, left);
      left -= n;
      const more = c.write(d.subarray(0, n));
      if (left === 0) c.end();
      else if (!more) {
        c.pause();
        c.once('drain', () => c.resume());
      }
    });
    c.on('end', () => { if (left !== 0) c.end(); });
  });
  s.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: s.address().port })));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
`;

// ---- one SOCKS5 transfer ------------------------------------------------------

// A random pool that transfers take slices of; sha256 of the slice is what
// the echo must match.
const pool = crypto.randomBytes(MAX_SIZE * 2);

function pickSize() {
  return Math.round(2 ** (Math.log2(MIN_SIZE) + Math.random() * (Math.log2(MAX_SIZE) - Math.log2(MIN_SIZE))));
}

// Connects through the proxy to the echo server, sends the length and `size`
// bytes, and reads them back up to the end that the echo sends. Resolves
// { ok, got, error }: ok when exactly `size` bytes came back before the end
// and their digest matched; with `abandonAt` the socket is reset after that
// many bytes came back.
function transfer(proxyPort, echoPort, size, abandonAt) {
  return new Promise((resolve) => {
    const offset = Math.floor(Math.random() * (pool.length - size));
    const data = pool.subarray(offset, offset + size);
    const hash = crypto.createHash('sha256');
    const sock = net.connect({ host: '127.0.0.1', port: proxyPort, allowHalfOpen: true });
    let stage = 'method';
    let head = Buffer.alloc(0);
    let got = 0;
    let finished = false;
    const finish = (r) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ got, ...r });
    };
    const timer = setTimeout(() => finish({ ok: false, error: `stalled in ${stage} after ${got} of ${size} bytes` }), TRANSFER_TIMEOUT_MS);
    sock.on('error', (e) => finish({ ok: false, error: `${stage}: ${e.code || e.message}` }));
    sock.on('end', () => {
      if (stage !== 'body' || got !== size) {
        finish({ ok: false, error: `${stage}: closed by the proxy after ${got} of ${size} bytes` });
        return;
      }
      const same = hash.digest('hex') === crypto.createHash('sha256').update(data).digest('hex');
      finish(same ? { ok: true } : { ok: false, error: `sha256 mismatch over ${size} bytes`, mismatch: true });
    });
    sock.on('connect', () => {
      sock.setNoDelay(true);
      sock.write(Buffer.from([5, 1, 0]));
    });
    const sendBody = () => {
      const len = Buffer.alloc(8);
      len.writeBigUInt64BE(BigInt(size));
      sock.write(len);
      let sent = 0;
      const pump = () => {
        while (sent < size) {
          const n = Math.min(256 << 10, size - sent);
          const more = sock.write(data.subarray(sent, sent + n));
          sent += n;
          if (!more) {
            sock.once('drain', pump);
            return;
          }
        }
      };
      pump();
    };
    sock.on('data', (d) => {
      if (stage === 'body') {
        hash.update(d);
        got += d.length;
        if (abandonAt !== undefined && got >= abandonAt) {
          sock.resetAndDestroy();
          finish({ ok: false, abandoned: true });
          return;
        }
        if (got > size) finish({ ok: false, error: `${got - size} bytes more than sent` });
        return;
      }
      head = Buffer.concat([head, d]);
      if (stage === 'method') {
        if (head.length < 2) return;
        if (head[0] !== 5 || head[1] !== 0) return finish({ ok: false, error: `method reply ${head.toString('hex')}` });
        head = head.subarray(2);
        stage = 'reply';
        const req = Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, 0, 0]);
        req.writeUInt16BE(echoPort, 8);
        sock.write(req);
      }
      if (stage === 'reply') {
        if (head.length < 10) return;
        if (head[1] !== 0) return finish({ ok: false, error: `REP ${head[1]}` });
        const rest = head.subarray(10);
        stage = 'body';
        sendBody();
        if (rest.length) sock.emit('data', rest);
      }
    });
  });
}

// ---- sampling ------------------------------------------------------------------

function mean(xs) {
  return xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
}

const fmtMiB = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// Checks that the last third of the load samples does not exceed the first
// third beyond a tolerance.
function growth(samples, key, factor, slack) {
  const n = Math.floor(samples.length / 3);
  if (n < 1) return { ok: true, first: NaN, last: NaN };
  const first = mean(samples.slice(0, n).map((s) => s[key]));
  const last = mean(samples.slice(-n).map((s) => s[key]));
  return { ok: last <= first * factor + slack, first, last };
}

// ---- main --------------------------------------------------------------------------

async function main() {
  const started = Date.now();
  const children = [];
  const cleanUp = async () => {
    for (const c of children.reverse()) await c.stop().catch(() => {});
  };
  process.on('SIGINT', () => cleanUp().then(() => process.exit(130)));

  const echo = new LineChild(['-e', ECHO_SOURCE]);
  children.push(echo);
  const echoPort = (await echo.next()).port;

  const emu = new LineChild([path.join(root, 'test', 'emulator', 'cli.js')]);
  children.push(emu);
  const ready = await emu.next();
  const gwTls = (await emu.call({ cmd: 'start', name: 'tls', script: { connect: { stopTls: false } } })).address;
  const gwPlain = (await emu.call({ cmd: 'start', name: 'plain', script: { connect: { stopTls: true } } })).address;

  const agentDeadline = durationMs + 300000;
  const tunnel = await ProxyAgent.start({ deadlineMs: agentDeadline });
  const direct = await ProxyAgent.start({ deadlineMs: agentDeadline });
  children.push({ stop: () => tunnel.kill() }, { stop: () => direct.kill() });
  const procs = { tunnel, direct };

  const ports = {};
  for (const [name, address] of [['tls', gwTls], ['plain', gwPlain]]) {
    await tunnel.call({ cmd: 'new', name, logLevel: 3 });
    // Re-pings every 2 s go on under the load.
    await tunnel.call({
      cmd: 'connect', client: name, caCert: ready.caPem, pingTimeoutMs: 3000, reselectIntervalMs: 2000,
      gateways: [{ name, address }],
    });
    ports[name] = (await tunnel.call({ cmd: 'startProxy', client: name })).port;
  }
  await direct.call({ cmd: 'new', name: 'direct', logLevel: 3 });
  ports.direct = (await direct.call({ cmd: 'startProxy', client: 'direct' })).port;

  // Every route once before the idle counts are taken.
  for (const route of ['tls', 'plain', 'direct']) {
    const r = await transfer(ports[route], echoPort, 100000);
    if (!r.ok) throw new Error(`warm-up through ${route}: ${r.error}`);
  }
  const idleBefore = { tunnel: await tunnel.settledCounts(), direct: await direct.settledCounts() };

  const stats = {
    connections: 0, bytes: 0, errors: 0, mismatches: 0, abandoned: 0,
    byRoute: { tls: 0, plain: 0, direct: 0 }, errorTexts: new Map(),
  };
  const samples = { tunnel: [], direct: [] };
  const peak = { tunnel: { threads: 0, fds: 0, rssKiB: 0 }, direct: { threads: 0, fds: 0, rssKiB: 0 } };
  const loadStart = Date.now();
  const loadEnd = loadStart + durationMs;

  const sampler = setInterval(() => {
    const now = Date.now();
    for (const [name, p] of Object.entries(procs)) {
      let c;
      try {
        c = p.counts();
      } catch {
        continue; // gone: reported below
      }
      for (const k of Object.keys(peak[name])) peak[name][k] = Math.max(peak[name][k], c[k]);
      if (now - loadStart >= warmUpMs) samples[name].push({ at: now, ...c });
    }
  }, sampleEveryMs);

  const progress = setInterval(() => {
    const s = Math.round((Date.now() - loadStart) / 1000);
    const t = tunnel.counts();
    const d = direct.counts();
    console.log(`soak: ${s}s connections ${stats.connections} bytes ${(stats.bytes / 2 ** 30).toFixed(2)} GiB errors ${stats.errors}` +
      ` | tunnel threads ${t.threads} fds ${t.fds} rss ${fmtMiB(t.rssKiB)} | direct threads ${d.threads} fds ${d.fds} rss ${fmtMiB(d.rssKiB)}`);
  }, durationMs > 120000 ? 30000 : 15000);

  const routeOf = (i) => (i % 4 === 0 ? 'tls' : i % 4 === 1 ? 'plain' : 'direct');
  async function client(i) {
    const route = routeOf(i);
    let n = 0;
    while (Date.now() < loadEnd) {
      const size = pickSize();
      const abandon = (n++ + i) % 20 === 19 && size > 4096;
      const r = await transfer(ports[route], echoPort, size, abandon ? Math.floor(size / 2) : undefined);
      stats.connections += 1;
      stats.byRoute[route] += 1;
      if (r.abandoned) stats.abandoned += 1;
      else if (r.ok) stats.bytes += size;
      else {
        stats.errors += 1;
        if (r.mismatch) stats.mismatches += 1;
        const key = `${route}: ${r.error.replace(/\d+/g, 'N')}`;
        stats.errorTexts.set(key, (stats.errorTexts.get(key) || 0) + 1);
        await sleep(100);
      }
    }
  }
  await Promise.all(Array.from({ length: opts.clients }, (_, i) => client(i)));
  clearInterval(sampler);
  clearInterval(progress);

  // Idle again: threads and descriptors must come back.
  const idleAfter = {};
  const settled = {};
  for (const [name, p] of Object.entries(procs)) {
    const base = idleBefore[name];
    const w = await p.waitCounts((c) => c.threads <= base.threads + 2 && c.fds <= base.fds + 2, 15000);
    // Idle as before the load: once nothing has changed for a while, so that
    // what the engine gives back when its threads go idle is counted.
    idleAfter[name] = w.ok ? await p.settledCounts() : w.counts;
    settled[name] = w.ok;
  }

  // Shut down in order; every call must return.
  for (const name of ['tls', 'plain']) {
    await tunnel.call({ cmd: 'stopProxy', client: name }, 20000);
    await tunnel.call({ cmd: 'disconnect', client: name }, 20000);
  }
  await direct.call({ cmd: 'stopProxy', client: 'direct' }, 20000);
  const exits = { tunnel: await tunnel.exit(), direct: await direct.exit() };
  await emu.call({ cmd: 'quit' }).catch(() => {});
  await cleanUp();

  // ---- verdict ---------------------------------------------------------------------
  const failures = [];
  if (stats.errors) failures.push(`${stats.errors} transfers failed (${stats.mismatches} byte mismatches)`);
  if (stats.connections === 0) failures.push('no transfer completed');
  const rows = [];
  for (const name of Object.keys(procs)) {
    const s = samples[name];
    const th = growth(s, 'threads', 1.25, 20);
    const fd = growth(s, 'fds', 1.25, 20);
    const rss = growth(s, 'rssKiB', 1.3, 32 * 1024);
    const anon = growth(s, 'anonKiB', 1.3, 32 * 1024);
    for (const [what, g] of [['threads', th], ['descriptors', fd], ['RSS', rss]]) {
      if (!g.ok) failures.push(`${name}: ${what} grew from a mean of ${g.first.toFixed(0)} to ${g.last.toFixed(0)}`);
    }
    if (!settled[name]) {
      failures.push(`${name}: idle counts did not come back: ${JSON.stringify(idleAfter[name])} against ${JSON.stringify(idleBefore[name])}`);
    }
    const e = exits[name];
    if (e.code !== 0 || e.signal || e.timedOut) failures.push(`${name}: exit ${JSON.stringify(e)}`);
    rows.push(`  proxy ${name.padEnd(6)} idle before: threads ${idleBefore[name].threads}, fds ${idleBefore[name].fds}, rss ${fmtMiB(idleBefore[name].rssKiB)}` +
      ` | under load, first third: threads ${th.first.toFixed(0)}, fds ${fd.first.toFixed(0)}, rss ${fmtMiB(rss.first)}` +
      ` | last third: threads ${th.last.toFixed(0)}, fds ${fd.last.toFixed(0)}, rss ${fmtMiB(rss.last)}` +
      ` | peak: threads ${peak[name].threads}, fds ${peak[name].fds}, rss ${fmtMiB(peak[name].rssKiB)}` +
      ` | idle after: threads ${idleAfter[name].threads}, fds ${idleAfter[name].fds}, rss ${fmtMiB(idleAfter[name].rssKiB)}` +
      ` | of which anonymous: idle before ${fmtMiB(idleBefore[name].anonKiB)}, first third ${fmtMiB(anon.first)},` +
      ` last third ${fmtMiB(anon.last)}, idle after ${fmtMiB(idleAfter[name].anonKiB)}` +
      ` | exit ${e.code}${e.signal ? ` ${e.signal}` : ''}`);
  }

  const perRoute = { tls: 0, plain: 0, direct: 0 };
  for (let i = 0; i < opts.clients; i++) perRoute[routeOf(i)] += 1;
  const secs = (Date.now() - loadStart) / 1000;
  console.log('');
  console.log(`soak summary: ${(secs / 60).toFixed(1)} min of load, ${opts.clients} clients` +
    ` (${perRoute.tls} TLS tunnel, ${perRoute.plain} stop_tls tunnel, ${perRoute.direct} straight out)`);
  console.log(`  connections: ${stats.connections} (tls ${stats.byRoute.tls}, stop_tls ${stats.byRoute.plain}, direct ${stats.byRoute.direct}),` +
    ` ${(stats.connections / secs).toFixed(0)}/s; abandoned on purpose: ${stats.abandoned}`);
  console.log(`  bytes checked: ${(stats.bytes / 2 ** 30).toFixed(2)} GiB each way (sha256), ${(stats.bytes / 2 ** 20 / secs).toFixed(0)} MiB/s`);
  console.log(`  errors: ${stats.errors} (byte mismatches: ${stats.mismatches})`);
  for (const [k, v] of stats.errorTexts) console.log(`    ${v} x ${k}`);
  for (const r of rows) console.log(r);
  console.log(`  samples: ${samples.tunnel.length} per process, every ${sampleEveryMs / 1000} s after a ${(warmUpMs / 1000).toFixed(0)} s warm-up;` +
    ` total run ${((Date.now() - started) / 1000).toFixed(0)} s`);
  if (failures.length) {
    console.log('soak: FAIL');
    for (const f of failures) console.log(`  - ${f}`);
    process.exit(1);
  }
  console.log('soak: PASS');
}

main().catch((err) => {
  console.error(`soak: ${err.stack || err}`);
  process.exit(1);
});
