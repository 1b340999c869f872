'use strict';
// One lifetime scenario, run as a child process by lifetime.test.js:
//   node lifetime-child.js <scenario> [method]
// The child starts its own gateways (the emulator and a silent one that
// accepts TCP and never sends a byte), runs the scenario and prints one JSON
// line with what it saw. It must end with exit code 0 and no signal.

const net = require('node:net');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { GatewayEmulator } = require('../../emulator/gateway-emulator');
const { sharedCerts } = require('../../emulator/certs');
const socks5 = require('./socks5');
const { freePort } = require('./ports');

const INDEX = path.join(__dirname, '..', '..', '..', 'index.js');
const [scenario, method] = process.argv.slice(2);
const certs = sharedCerts();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const counts = () => ({
  threads: fs.readdirSync('/proc/self/task').length,
  fds: fs.readdirSync('/proc/self/fd').length,
});
const fdLinks = () =>
  fs.readdirSync('/proc/self/fd').map((f) => {
    try {
      return `${f}>${fs.readlinkSync(`/proc/self/fd/${f}`)}`;
    } catch {
      return f;
    }
  });

// Both the TCP and the UDP port are free again (the proxy binds both).
async function portFree(port) {
  const tcp = await new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  const udp = await new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => resolve(false));
    s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  return tcp && udp;
}

// Threads and descriptors come back to where they were, within a deadline.
// The engine's log writer is one thread for the whole process, started by the
// first line logged and kept until exit: it is allowed for beyond the base.
async function backToIdle(base, ms = 10000) {
  const end = Date.now() + ms;
  const maxThreads = base.threads + 1;
  let now = counts();
  while ((now.threads > maxThreads || now.fds > base.fds) && Date.now() < end) {
    await sleep(50);
    now = counts();
  }
  const idle = now.threads <= maxThreads && now.fds <= base.fds;
  // With LT_DEBUG set, what is left open is listed.
  return idle || !process.env.LT_DEBUG ? { base, now, idle } : { base, now, idle, fds: fdLinks() };
}

// Runs in a Worker: one call against the gateways, announced just before.
const WORKER = `
const { parentPort, workerData: w } = require('node:worker_threads');
const { GatewayClient } = require(w.index);
(async () => {
  const c = new GatewayClient({ logLevel: 0 });
  const ok = [{ name: 'ok', address: w.ok }];
  const both = [...ok, { name: 'silent', address: w.silent }];
  const silent = [{ name: 'silent', address: w.silent }];
  const connect = (gateways) => c.connectGateways({ gateways, caCert: w.ca, pingTimeoutMs: 20000,
    reselectIntervalMs: 60000, onReselect: () => {} });
  const go = () => parentPort.postMessage('calling');
  switch (w.method) {
    case 'testGateways': go(); await c.testGateways({ gateways: silent, caCert: w.ca, pingTimeoutMs: 3000 }); break;
    case 'connectGateways': go(); await connect(both); break;
    case 'loginRadius': await connect(both); c.lockGateway('silent'); go(); await c.loginRadius('u', 'p'); break;
    case 'disconnectGateways': await connect(ok); go(); await c.disconnectGateways(); break;
    case 'startProxy': await connect(ok); go(); await c.startProxy({ localHost: '127.0.0.1', localPort: String(w.port) }); break;
    case 'stopProxy': await connect(ok); await c.startProxy({ localHost: '127.0.0.1', localPort: String(w.port) });
      go(); await c.stopProxy(); break;
    case 'idle': await connect(ok);
      await c.startProxy({ localHost: '127.0.0.1', localPort: String(w.port), ...(w.spares && { spareTunnels: w.spares }) });
      go(); await new Promise(() => {}); break;
    case 'full': await connect(ok); await c.startProxy({ localHost: '127.0.0.1', localPort: String(w.port) });
      await c.stopProxy(); await c.disconnectGateways(); parentPort.postMessage('done'); return;
    case 'exit': await connect(ok); await c.startProxy({ localHost: '127.0.0.1', localPort: String(w.port) });
      process.exit(0);
  }
  parentPort.postMessage('returned');
})().catch((e) => parentPort.postMessage('error: ' + (e && e.message)));
`;

function runWorker(data, { terminateAfterCall = false, maxDelayMs = 50 } = {}) {
  return new Promise((resolve, reject) => {
    const w = new Worker(WORKER, { eval: true, workerData: { index: INDEX, ...data } });
    const seen = [];
    w.on('message', (m) => {
      seen.push(m);
      if (m === 'calling' && terminateAfterCall) setTimeout(() => w.terminate(), Math.random() * maxDelayMs);
    });
    w.on('error', reject);
    w.on('exit', (code) => resolve({ code, seen }));
  });
}

async function main() {
  const gw = new GatewayEmulator({ name: 'ok', certs });
  await gw.start();
  const silentSockets = new Set();
  const silent = net.createServer((s) => {
    silentSockets.add(s);
    s.on('close', () => silentSockets.delete(s));
    s.on('error', () => {});
    // Reads (and drops) what comes, so that the peer's close is seen.
    s.resume();
  });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const data = { ok: gw.address, silent: `127.0.0.1:${silent.address().port}`, ca: certs.caPem };
  // Warm up what Node starts lazily (its worker pool) before the baseline.
  await fs.promises.readFile(__filename);
  await new Promise((r) => require('node:dns').lookup('localhost', r));
  const out = { scenario, method };

  if (scenario === 'terminate') {
    const base = counts();
    const runs = [];
    for (let i = 0; i < Number(process.env.LT_RUNS || 3); ++i) {
      const port = await freePort();
      const t0 = Date.now();
      runs.push({ ...(await runWorker({ ...data, method, port }, { terminateAfterCall: true })), ms: Date.now() - t0 });
      out.portFree = (out.portFree ?? true) && (await portFree(port));
    }
    out.runs = runs;
    out.counts = await backToIdle(base);
  } else if (scenario === 'worker-only') {
    const base = counts();
    const port = await freePort();
    out.full = await runWorker({ ...data, method: 'full', port });
    out.idle = await runWorker({ ...data, method: 'idle', port }, { terminateAfterCall: true });
    out.exit = await runWorker({ ...data, method: 'exit', port });
    out.portFree = await portFree(port);
    out.counts = await backToIdle(base);
  } else if (scenario === 'terminate-proxy') {
    const port = await freePort();
    const echo = net.createServer((s) => s.pipe(s));
    await new Promise((r) => echo.listen(0, '127.0.0.1', r));
    const w = new Worker(WORKER, { eval: true, workerData: { index: INDEX, ...data, method: 'idle', port } });
    await new Promise((r) => w.on('message', (m) => m === 'calling' && r()));
    const { socket: sock } = await socks5.connect(port, '127.0.0.1', echo.address().port);
    // The proxy's end of the relay: an end or an error, read as it comes.
    const closed = new Promise((r) => { sock.on('end', r); sock.on('error', r); sock.on('close', r); });
    sock.resume();
    await w.terminate();
    out.portFree = await portFree(port);
    // The relay through the ended Worker's proxy is closed with it.
    out.relayClosed = await Promise.race([closed.then(() => true), sleep(10000).then(() => false)]);
    echo.close();
  } else if (scenario === 'terminate-spares') {
    // A Worker whose proxy keeps spare connections at the gateway in use.
    const base = counts();
    const port = await freePort();
    const echo = net.createServer((s) => s.pipe(s));
    await new Promise((r) => echo.listen(0, '127.0.0.1', r));
    const w = new Worker(WORKER, { eval: true, workerData: { index: INDEX, ...data, method: 'idle', port, spares: 3 } });
    await new Promise((r) => w.on('message', (m) => m === 'calling' && r()));
    const { socket: sock } = await socks5.connect(port, '127.0.0.1', echo.address().port);
    sock.on('error', () => {});
    sock.destroy();
    const until = (pred, ms) => (async () => {
      const end = Date.now() + ms;
      while (!pred() && Date.now() < end) await sleep(20);
      return pred();
    })();
    out.sparesReady = await until(() => gw.waiting === 3, 10000);
    await w.terminate();
    out.sparesClosed = await until(() => gw.waiting === 0, 10000);
    out.portFree = await portFree(port);
    echo.close();
    out.counts = await backToIdle(base);
  } else if (scenario === 'exit-main') {
    const { GatewayClient } = require(INDEX);
    const c = new GatewayClient({ logLevel: 0 });
    await c.connectGateways({ gateways: [{ name: 'ok', address: gw.address }], caCert: certs.caPem,
      reselectIntervalMs: 20, onReselect: () => {} });
    const port = await freePort();
    await c.startProxy({ localHost: '127.0.0.1', localPort: String(port) });
    const echo = net.createServer((s) => s.pipe(s));
    await new Promise((r) => echo.listen(0, '127.0.0.1', r));
    const { socket: sock } = await socks5.connect(port, '127.0.0.1', echo.address().port);
    sock.on('error', () => {});
    c.testGateways({ gateways: [{ name: 'silent', address: data.silent }], caCert: certs.caPem, pingTimeoutMs: 20000 });
    await sleep(Math.random() * 100);
    process.stdout.write(JSON.stringify(out) + '\n');
    process.exit(0);
  } else if (scenario === 'throwing-onreselect') {
    const { GatewayClient } = require(INDEX);
    const caught = [];
    process.on('uncaughtException', (e) => caught.push(e.message));
    const c = new GatewayClient({ logLevel: 0 });
    await c.connectGateways({ gateways: [{ name: 'ok', address: gw.address }], caCert: certs.caPem,
      reselectIntervalMs: 20, onReselect: () => { throw new Error('from onReselect'); } });
    const end = Date.now() + 10000;
    while (caught.length < 3 && Date.now() < end) await sleep(20);
    out.caught = caught.slice(0, 3);
    out.connected = c.getStatus().connected;
    process.stdout.write(JSON.stringify(out) + '\n');
    process.exit(0);
  }
  for (const s of silentSockets) s.destroy();
  silent.close();
  await gw.stop();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.stack || e) }) + '\n');
  process.exitCode = 1;
});
