'use strict';
// Worker termination at random moments, run as a child process by
// terminate-stress.test.js:
//   node terminate-child.js <kind> [cycles]
// Each cycle a Worker loads the addon, posts 'ready' and runs the kind's loop
// for ever; the main thread terminates it 5 to 55 ms after 'ready'. A failed
// throw into the dying environment aborts the whole process (SIGABRT), which
// is what the parent looks for; otherwise the child prints one JSON line and
// exits 0.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { GatewayEmulator } = require('../../emulator/gateway-emulator');
const { sharedCerts } = require('../../emulator/certs');
const { sleep, counts, backToIdle } = require('./child-process');

const INDEX = path.join(__dirname, '..', '..', '..', 'index.js');
const SOCKS5 = path.join(__dirname, 'socks5.js');
const [kind, cyclesArg] = process.argv.slice(2);
const CYCLES = Number(cyclesArg || 50);
// A Worker that is neither done nor terminated by then is stuck.
const CYCLE_DEADLINE_MS = 20000;


// The loops. The synchronous ones never yield, so the termination lands
// inside (or between) addon calls; the async ones have calls in flight.
const LOOPS = {
  getter: 'for (;;) c.getStatus();',
  throwing: `for (;;) {
    try { c.lockGateway(123); } catch (e) { if (!(e instanceof TypeError)) throw e; }
  }`,
  constructor: 'for (;;) new GatewayClient({ logLevel: 3 });',
  'test-empty': 'for (;;) await c.testGateways({ gateways: [] });',
  'test-gateway': `for (;;) {
    await c.testGateways({ gateways: [{ name: 'gw', address: w.gw }], caCert: w.ca, pingTimeoutMs: 2000 });
  }`,
  proxy: `for (;;) {
    await c.startProxy({ localHost: '127.0.0.1', localPort: '0' });
    await c.stopProxy();
  }`,
  // Half the cycles announce 'ready' before connecting, so that terminations
  // land in the connect and the proxy start too, the other half once traffic
  // flows through the spares.
  spares: `
    if (w.early) ready();
    await c.connectGateways({ gateways: [{ name: 'gw', address: w.gw }], caCert: w.ca, pingTimeoutMs: 2000,
      reselectIntervalMs: 60000, failover: true, onReselect: () => {} });
    await c.startProxy({ localHost: '127.0.0.1', localPort: '0', spareTunnels: 2, http: true });
    const port = Number(/:(\\d+)$/.exec(c.getStatus().proxyAddress)[1]);
    if (!w.early) ready();
    const net = require('node:net');
    const socks5 = require(w.socks5);
    // One exchange through the proxy: an HTTP CONNECT or a SOCKS5 CONNECT,
    // then a line echoed back.
    const viaHttp = () => new Promise((resolve, reject) => {
      const s = net.connect(port, '127.0.0.1', () => s.write('CONNECT 127.0.0.1:' + w.echo + ' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nping\\n'));
      let got = '';
      s.on('data', (d) => { got += d; if (/ping\\n$/.test(got)) { s.destroy(); resolve(); } });
      s.on('error', reject);
      s.on('close', () => reject(new Error('closed: ' + JSON.stringify(got))));
    });
    const viaSocks = async () => {
      const { socket, reply } = await socks5.connect(port, '127.0.0.1', w.echo);
      if (reply[1] !== 0) throw new Error('SOCKS5 reply ' + reply[1]);
      socket.write('ping\\n');
      await socks5.readExactly(socket, 5);
      socket.destroy();
    };
    let flowing = false;
    const traffic = async (f) => {
      for (;;) {
        await f();
        if (!flowing) parentPort.postMessage('flowing');
        flowing = true;
      }
    };
    await Promise.all([traffic(viaHttp), traffic(viaSocks)]);`,
};

function workerSource(loop) {
  return `
const { parentPort, workerData: w } = require('node:worker_threads');
const { GatewayClient } = require(w.index);
const ready = () => parentPort.postMessage('ready');
const c = new GatewayClient({ logLevel: 3 });
(async () => {
  if (!${loop.includes('ready()')}) ready();
  ${loop}
})().catch((e) => parentPort.postMessage('error: ' + (e && e.stack || e)));
`;
}

// One cycle: resolves with what happened to the Worker.
function cycle(source, data) {
  return new Promise((resolve) => {
    const w = new Worker(source, { eval: true, workerData: data });
    const out = { ready: false, terminated: false, messages: [] };
    const deadline = setTimeout(() => {
      out.stuck = true;
      w.terminate();
    }, CYCLE_DEADLINE_MS);
    w.on('message', (m) => {
      if (m === 'flowing') return (out.flowing = true);
      if (m !== 'ready') return out.messages.push(m);
      out.ready = true;
      setTimeout(() => {
        out.terminated = true;
        w.terminate();
      }, 5 + Math.random() * 50);
    });
    w.on('error', (e) => out.messages.push(`worker error: ${e && e.stack || e}`));
    w.on('exit', (code) => {
      clearTimeout(deadline);
      resolve({ ...out, code });
    });
  });
}

async function main() {
  if (!LOOPS[kind]) throw new Error(`unknown kind ${kind}`);
  const certs = sharedCerts();
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  const echoSockets = new Set();
  const echo = net.createServer((s) => {
    echoSockets.add(s);
    s.on('close', () => echoSockets.delete(s));
    s.on('error', () => {});
    s.pipe(s);
  });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  // Warm up what Node starts lazily (its worker pool) before the baseline.
  await fs.promises.readFile(__filename);

  const source = workerSource(LOOPS[kind]);
  const data = { index: INDEX, socks5: SOCKS5, gw: gw.address, ca: certs.caPem, echo: echo.address().port };
  const base = counts();
  const cycles = [];
  const t0 = Date.now();
  for (let i = 0; i < CYCLES; i++) {
    const r = await cycle(source, { ...data, early: i % 2 === 0 });
    cycles.push(r);
    if (r.stuck) break;
  }
  const out = {
    kind,
    ms: Date.now() - t0,
    cycles: cycles.length,
    terminatedAfterReady: cycles.filter((r) => r.ready && r.terminated).length,
    // Cycles in which bytes went through the proxy before the end (spares).
    flowing: cycles.filter((r) => r.flowing).length,
    stuck: cycles.filter((r) => r.stuck).length,
    // What a Worker said besides 'ready': its loop failed before the end came.
    messages: [...new Set(cycles.flatMap((r) => r.messages))].slice(0, 5),
  };
  await gw.stop();
  for (const s of echoSockets) s.destroy();
  await new Promise((r) => echo.close(r));
  out.counts = await backToIdle(base);
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

main().catch((e) => {
  process.stdout.write(`${JSON.stringify({ error: String(e && e.stack || e) })}\n`);
  process.exitCode = 1;
});
