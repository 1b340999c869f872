'use strict';
// One exit scenario, run as a child process by exit.test.js:
//   node exit-child.js <reselect|spares|tunnel> [main|worker]
// The child starts an emulator gateway, puts the engine to work (re-selecting
// every 20 ms, keeping spare tunnels, or moving bytes through a TLS tunnel)
// and calls process.exit(0) while it works: in the main thread, or inside a
// Worker, after which the main thread exits too. The child must end with
// exit code 0 and no signal.

const net = require('node:net');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const INDEX = path.join(__dirname, '..', '..', '..', 'index.js');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The engine's part, in whichever thread runs it: `ready` is called once the
// work is under way, and process.exit(0) follows a random moment later.
async function work({ scenario, gateway, caPem, port, echoPort }) {
  const { GatewayClient } = require(INDEX);
  const socks5 = require('./socks5');
  const c = new GatewayClient({ logLevel: 0 });
  let reselects = 0;
  await c.connectGateways({ gateways: [{ name: 'ok', address: gateway }], caCert: caPem,
    reselectIntervalMs: 20, onReselect: () => { reselects++; } });
  if (scenario === 'reselect') {
    const end = Date.now() + 10000;
    while (reselects < 3 && Date.now() < end) await sleep(5);
  } else {
    await c.startProxy({ localHost: '127.0.0.1', localPort: String(port),
      ...(scenario === 'spares' && { spareTunnels: 4 }) });
    const { socket } = await socks5.connect(port, '127.0.0.1', echoPort);
    socket.on('error', () => {});
    if (scenario === 'tunnel') {
      // Keeps the tunnel busy both ways until the process ends.
      const chunk = Buffer.alloc(64 * 1024, 0x5a);
      socket.on('data', () => {});
      const pump = () => { while (socket.write(chunk)); };
      socket.on('drain', pump);
      pump();
    }
  }
  await sleep(Math.random() * 30);
  process.exit(0);
}

async function main() {
  const [scenario, where = 'main'] = process.argv.slice(2);
  const { GatewayEmulator } = require('../../emulator/gateway-emulator');
  const { sharedCerts } = require('../../emulator/certs');
  const { freePort } = require('./ports');
  const certs = sharedCerts();
  const gw = new GatewayEmulator({ name: 'ok', certs });
  await gw.start();
  const echo = net.createServer((s) => { s.on('error', () => {}); s.pipe(s); });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  const data = { scenario, gateway: gw.address, caPem: certs.caPem, port: await freePort(),
    echoPort: echo.address().port };
  if (where === 'main') return work(data);
  const w = new Worker(__filename, { workerData: data });
  w.on('error', (e) => { process.stderr.write(`worker error: ${e && e.stack}\n`); process.exit(1); });
  w.on('exit', (code) => process.exit(code));
}

if (isMainThread) {
  main().catch((e) => {
    process.stderr.write(String(e && e.stack || e) + '\n');
    process.exit(1);
  });
} else {
  work(workerData).catch((e) => parentPort.postMessage(String(e && e.stack || e)));
}
