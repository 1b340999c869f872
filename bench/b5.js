'use strict';
// B5 of the bench (see run.js for what it measures).

const path = require('node:path');
const { REPS, B5_GATEWAYS, B5_MAX_DELAY_MS } = require('./lib/config.js');
const { stat } = require('./lib/report.js');
const { start, nextJson, stop } = require('./lib/processes.js');
const { startGateway } = require('./lib/peers.js');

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

module.exports = { benchB5 };
