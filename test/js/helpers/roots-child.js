'use strict';
// Run by system-roots.test.js inside a mount namespace that shows one
// layout of the system's trusted roots:
//   node roots-child.js <certs.json>
// Serves a gateway with the certificates of <certs.json> (made outside, by
// generateCerts) and tests it with the platform's roots (caCert ''), then
// times a second empty test and 1,000 at once. Prints one JSON line.

const fs = require('node:fs');
const path = require('node:path');
const { GatewayEmulator } = require('../../emulator/gateway-emulator');
const { GatewayClient } = require(path.join(__dirname, '..', '..', '..', 'index.js'));

async function main() {
  const certs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  const lines = [];
  const c = new GatewayClient({ logLevel: 2, onLog: (level, message) => lines.push(message) });
  const tf = process.hrtime.bigint();
  const [status] = await c.testGateways({ gateways: [{ name: 'gw', address: gw.address }], caCert: '' });
  const firstMs = Number(process.hrtime.bigint() - tf) / 1e6;
  const t0 = process.hrtime.bigint();
  await c.testGateways({ gateways: [] });
  const oneMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const t1 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: 1000 }, () => c.testGateways({ gateways: [] })));
  const thousandMs = Number(process.hrtime.bigint() - t1) / 1e6;
  await gw.stop();
  // onLog lines arrive on the event loop after the call that logged them:
  // when the gateway was refused, wait for the line that says why (2 s at
  // most), else give stray lines a moment.
  for (let waited = 0; waited < (status.reason ? 2000 : 50); waited += 10) {
    if (status.reason && lines.some((l) => l.includes('root'))) break;
    await new Promise((r) => setTimeout(r, 10));
  }
  await c.close();
  const out = { status: { connectionStatus: status.connectionStatus, reason: status.reason }, lines, firstMs, oneMs, thousandMs };
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

main().catch((e) => {
  process.stdout.write(`${JSON.stringify({ error: String((e && e.stack) || e) })}\n`);
  process.exitCode = 1;
});
