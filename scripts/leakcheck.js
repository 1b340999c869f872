#!/usr/bin/env node
// Exercises every path of the addon that hands out and releases C records,
// for a leak checker to watch (scripts/leakcheck.sh runs it under valgrind):
// test results, statuses, reselect events (delivered, and still queued at a
// disconnect), error records of rejected and thrown calls, RADIUS results and
// challenge states (the states are released when they are garbage-collected),
// and the proxy with tunnels through it.
//
//   node --expose-gc scripts/leakcheck.js [--rounds N]
//   node scripts/leakcheck.js --report <valgrind log>   (used by leakcheck.sh)
//
// The gateway emulator runs as a separate, untraced node process.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const root = path.resolve(__dirname, '..');

// ---- report: the "definitely lost" records of a valgrind log ---------------------

// Frames that belong to the addon: its file, or the project's sources.
const ADDON_FRAME = /jsbind\.node|\/(binding|cmd|internal|pkg)\/[\w./-]+\.(cc|h):\d+/;

function report(logPath) {
  const lines = fs.readFileSync(logPath, 'utf8').split('\n').map((l) => l.replace(/^==\d+== ?/, ''));
  const records = [];
  for (let i = 0; i < lines.length; i++) {
    // "N bytes in B blocks" or "T (D direct, I indirect) bytes in B blocks"
    const m = lines[i].match(/^([\d,]+) (?:\(([\d,]+) direct, ([\d,]+) indirect\) )?bytes in ([\d,]+) blocks are definitely lost/);
    if (!m) continue;
    const num = (x) => Number((x || '0').replace(/,/g, ''));
    const stack = [];
    for (let j = i + 1; j < lines.length && lines[j].trim() !== ''; j++) stack.push(lines[j].trim());
    const direct = m[2] ? num(m[2]) : num(m[1]);
    records.push({ bytes: direct, indirect: num(m[3]), blocks: num(m[4]), stack });
  }
  // Other memcheck reports (invalid reads, uninitialised values): blocks
  // that open with a description and go on with "at 0x..." frames.
  const errors = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    const head = lines[i].trim();
    if (!head || /^(at|by) 0x/.test(head) || /definitely lost|possibly lost|indirectly lost|still reachable/.test(head)) continue;
    if (!/^at 0x/.test(lines[i + 1].trim())) continue;
    const stack = [];
    for (let j = i + 1; j < lines.length && lines[j].trim() !== ''; j++) stack.push(lines[j].trim());
    errors.push({ head, stack });
  }
  const addonErrors = errors.filter((e) => e.stack.some((f) => ADDON_FRAME.test(f)));
  const addon = records.filter((r) => r.stack.some((f) => ADDON_FRAME.test(f)));
  const sum = (rs) => rs.reduce((a, r) => a + r.bytes, 0);
  const sumIndirect = (rs) => rs.reduce((a, r) => a + r.indirect, 0);
  const summary = lines.find((l) => /definitely lost:/.test(l)) || 'definitely lost: (no leak summary in the log)';
  console.log(`leakcheck: valgrind total ${summary.trim()}`);
  console.log(`leakcheck: definitely lost in the addon: ${sum(addon)} bytes (+${sumIndirect(addon)} indirect) in ${addon.length} records;` +
    ` elsewhere (node itself): ${sum(records) - sum(addon)} bytes in ${records.length - addon.length} records`);
  console.log(`leakcheck: other memcheck reports: ${addonErrors.length} through the addon,` +
    ` ${errors.length - addonErrors.length} in node itself (${[...new Set(errors.filter((e) => !addonErrors.includes(e)).map((e) => e.head))].join('; ') || 'none'})`);
  for (const r of addon) {
    console.log(`\n${r.bytes} bytes (+${r.indirect} indirect) in ${r.blocks} blocks:`);
    for (const f of r.stack) console.log(`  ${f}`);
  }
  for (const e of addonErrors) {
    console.log(`\n${e.head}`);
    for (const f of e.stack) console.log(`  ${f}`);
  }
  return addon.length === 0 && addonErrors.length === 0 ? 0 : 1;
}

// ---- the workload ---------------------------------------------------------------------

function startEmulator() {
  const proc = spawn(process.execPath, [path.join(root, 'test', 'emulator', 'cli.js')], {
    cwd: root, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiters = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    const w = waiters.shift();
    if (w) w(JSON.parse(l));
  });
  const next = () => new Promise((resolve) => waiters.push(resolve));
  const call = async (cmd) => {
    const r = next();
    proc.stdin.write(JSON.stringify(cmd) + '\n');
    const v = await r;
    if (v.ok === false) throw new Error(`${cmd.cmd}: ${v.error}`);
    return v;
  };
  return { proc, next, call };
}

function echoServer() {
  const server = net.createServer({ allowHalfOpen: true }, (c) => { c.on('error', () => {}); c.pipe(c); });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)));
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function expectReject(p, what) {
  try {
    await p;
  } catch (e) {
    return e;
  }
  throw new Error(`${what} did not fail`);
}

function expectThrow(f, what) {
  try {
    f();
  } catch (e) {
    return e;
  }
  throw new Error(`${what} did not throw`);
}

async function workload(rounds) {
  const { GatewayClient, GatewayClientError } = require(path.join(root, 'index.js'));
  const socks = require(path.join(root, 'test', 'js', 'helpers', 'socks5.js'));
  const emu = startEmulator();
  const { caPem } = await emu.next();
  const b64 = (s) => Buffer.from(s).toString('base64');
  const radius = {
    login: [
      { body: { type: 3, server_reply: 'Code?', radius_server_id: 's1', state: b64('state-1') } },
      { body: { type: 2, server_reply: 'denied' } },
      { body: { type: 1 } }, // accept without a token: the promise rejects
      { body: { type: 3, server_reply: 'Code?', radius_server_id: 's1', state: b64('state-1') } },
    ],
    challenge: [
      { body: { type: 3, server_reply: 'Again?', radius_server_id: 's2', state: b64('state-22') } },
      { body: { type: 1, token: 'tok' } },
    ],
  };
  const scripts = {
    a: { status: { radiusSettings: { label_user: 'User', label_password: 'Pass' } }, radius },
    b: { status: { delayMs: 20 }, connect: { stopTls: true } },
    dead: {},
  };
  const gws = {};
  for (const [name, script] of Object.entries(scripts)) {
    gws[name] = (await emu.call({ cmd: 'start', name, script })).address;
  }
  await emu.call({ cmd: 'stop', name: 'dead' }); // its pings fail at once
  const gateways = Object.entries(gws).map(([name, address]) => ({ name, address }));
  const echo = await echoServer();
  const finalized = { states: 0, clients: 0 };
  const registry = new FinalizationRegistry((kind) => { finalized[kind] += 1; });
  let events = 0;
  let states = 0;

  // One round in a function of its own, so that nothing of it stays
  // referenced from this frame once it has returned.
  async function oneRound(round) {
    await emu.call({ cmd: 'script', name: 'a', script: scripts.a }); // answers from the top
    const client = new GatewayClient({ logLevel: 4 });
    registry.register(client, 'clients');
    for (let i = 0; i < 2; i++) {
      const r = await client.testGateways({ gateways, caCert: caPem, pingTimeoutMs: 5000 });
      if (r.length !== 3) throw new Error('test results');
    }
    let e = await expectReject(client.testGateways({ gateways, caCert: 'junk' }), 'a test with a bad CA');
    if (!(e instanceof GatewayClientError) || e.code !== 111) throw e;
    e = await expectReject(client.loginRadius('u', 'p'), 'a login while not connected');
    if (e.code !== 109) throw e;
    expectThrow(() => client.lockGateway('a'), 'a lock while not connected');

    await client.connectGateways({
      gateways, caCert: caPem, pingTimeoutMs: 5000, reselectIntervalMs: 200, onReselect: () => { events += 1; },
    });
    const before = events;
    for (let i = 0; i < 200 && events < before + 3; i++) await sleep(50);
    for (let i = 0; i < 3; i++) client.getStatus();
    client.setToken('token');
    expectThrow(() => client.lockGateway('nosuch'), 'a lock on an unknown gateway');
    client.lockGateway('a');

    // Challenge states: one answered to the end, one dropped at once.
    let r = await client.loginRadius('alice', 'secret');
    let state = r.radiusLoginCtx;
    r = await client.loginRadiusChallenge(state, '111');
    r = await client.loginRadiusChallenge(state, '222');
    if (r.resultType !== 1) throw new Error(`challenge result ${r.resultType}`);
    registry.register(state, 'states');
    state = null;
    r = await client.loginRadius('bob', 'x');
    if (r.resultType !== 2) throw new Error('reject');
    e = await expectReject(client.loginRadius('carol', 'y'), 'an accept without a token');
    if (e.code !== 120) throw e;
    registry.register((await client.loginRadius('dave', 'z')).radiusLoginCtx, 'states');
    states += 2;
    // A state from a to answer at b is refused before anything is sent.
    const other = await (async () => {
      client.lockGateway('a');
      const s = (await client.loginRadius('erin', 'w')).radiusLoginCtx;
      client.lockGateway('b');
      return s;
    })();
    e = await expectReject(client.loginRadiusChallenge(other, '1'), 'a challenge on another gateway');
    if (e.code !== 120) throw e;
    registry.register(other, 'states');
    states += 1;

    // The proxy, with tunnels in TLS and in plain TCP, and straight out.
    const port = await freePort();
    await client.startProxy({ localHost: '127.0.0.1', localPort: String(port) });
    e = await expectReject(client.startProxy({ localHost: '127.0.0.1', localPort: String(port) }), 'a second start');
    if (e.code !== 106) throw e;
    for (const gw of ['a', 'b']) {
      client.lockGateway(gw);
      for (let i = 0; i < 2; i++) {
        const { socket, reply } = await socks.connect(port, '127.0.0.1', echo.address().port);
        if (reply[1] !== 0) throw new Error(`REP ${reply[1]}`);
        const got = socks.readAll(socket);
        socket.end(Buffer.alloc(50000, round));
        if ((await got).length !== 50000) throw new Error('echo');
        socket.destroy();
      }
    }
    await client.disconnectGateways(); // events may still be queued
    await client.stopProxy();
    // A connect that fails releases its channel and error record.
    e = await expectReject(client.connectGateways({ gateways, caCert: 'junk', onReselect: () => {} }), 'a connect with a bad CA');
    if (e.code !== 111) throw e;
    await client.disconnectGateways();
  }
  for (let round = 0; round < rounds; round++) await oneRound(round);

  for (let i = 0; i < 20 && finalized.states < states; i++) {
    global.gc();
    await sleep(100);
  }
  console.log(`leakcheck: ${rounds} rounds, ${events} reselect events, ${finalized.states} of ${states} challenge states` +
    ` and ${finalized.clients} of ${rounds} clients collected`);
  // Connection threads wait parked for a second for more work, holding
  // OpenSSL's per-thread state if they made TLS connections; they free it
  // when they end. Valgrind cannot see pointers kept in a live thread's
  // thread-specific data, so exiting while they wait would report that state
  // as lost.
  await sleep(1500);
  echo.close();
  await emu.call({ cmd: 'quit' });
  if (finalized.states < states) {
    console.error('leakcheck: challenge states were not collected');
    process.exitCode = 1;
  }
}

const argv = process.argv.slice(2);
if (argv[0] === '--report') {
  process.exit(report(argv[1]));
} else {
  if (typeof global.gc !== 'function') {
    console.error('leakcheck: run with node --expose-gc');
    process.exit(2);
  }
  const i = argv.indexOf('--rounds');
  const rounds = i >= 0 ? Number(argv[i + 1]) : 3;
  workload(rounds).catch((err) => {
    console.error(`leakcheck: ${err.stack || err}`);
    process.exit(1);
  });
}
