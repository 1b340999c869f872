'use strict';
// A child process of the bench that holds one GatewayClient, so that what is
// measured (memory, threads, descriptors) belongs to the proxy alone.
//
//   node client_child.js proxy '{"gateways":[...],"caCert":"..."}'
//       connects to the gateways when given, starts the proxy on a free
//       loopback port, prints {"port":P,"pid":PID} and serves until stdin
//       closes; then stops the proxy and exits.
//   node client_child.js ping '{"gateways":[...],"caCert":"...","slowest":"name","reps":3}'
//       times testGateways over the slowest gateway alone and over all of
//       them, reps times, and prints {"single":[ms...],"pass":[ms...],"maxPingMs":[...]}.
//   node client_child.js select '{"gateways":[...],"caCert":"...","passes":N}'
//       N times: connectGateways over the gateways (in a new random order
//       each time), the gateway it chose and every ping, disconnectGateways;
//       prints {"passes":[{"active":name,"pings":{name:ms}}],"passMs":[...]}.
const net = require('node:net');
const { GatewayClient, GatewayClientError } = require('../index.js');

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

async function runProxy(cfg) {
  const client = new GatewayClient({ logLevel: cfg.logLevel ?? 1 });
  if (cfg.gateways) {
    await client.connectGateways({ gateways: cfg.gateways, caCert: cfg.caCert, onReselect: () => {} });
  }
  let port = 0;
  for (let i = 0; i < 10 && !port; i++) {
    const p = await freePort();
    try {
      const opts = { localHost: '127.0.0.1', localPort: String(p) };
      if (cfg.spareTunnels) opts.spareTunnels = cfg.spareTunnels;
      if (cfg.earlyReply) opts.earlyReply = true;
      await client.startProxy(opts);
      port = p;
    } catch (e) {
      if (!(e instanceof GatewayClientError) || e.code !== 107) throw e;
    }
  }
  if (!port) throw new Error('no free port for the proxy');
  process.stdout.write(JSON.stringify({ port, pid: process.pid }) + '\n');
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.once('end', resolve));
  await client.stopProxy();
  if (cfg.gateways) await client.disconnectGateways();
}

async function timed(fn) {
  const t0 = process.hrtime.bigint();
  const r = await fn();
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, r };
}

async function runPing(cfg) {
  const client = new GatewayClient({ logLevel: 3 });
  const slowest = cfg.gateways.filter((g) => g.name === cfg.slowest);
  const out = { single: [], pass: [], maxPingMs: [], failed: [] };
  const opts = (gateways) => ({ gateways, caCert: cfg.caCert, pingTimeoutMs: 4000 });
  // One untimed pass: the first TLS handshakes of a process pay for setup.
  await client.testGateways(opts(slowest));
  for (let i = 0; i < cfg.reps; i++) {
    out.single.push((await timed(() => client.testGateways(opts(slowest)))).ms);
    const { ms, r } = await timed(() => client.testGateways(opts(cfg.gateways)));
    out.pass.push(ms);
    out.maxPingMs.push(Math.max(...r.map((s) => s.pingMs)));
    out.failed.push(r.filter((s) => s.connectionStatus !== 'ok').length);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

async function runSelect(cfg) {
  const client = new GatewayClient({ logLevel: 3 });
  const out = { passes: [], passMs: [] };
  for (let i = 0; i < cfg.passes; i++) {
    const gateways = [...cfg.gateways];
    for (let j = gateways.length - 1; j > 0; j--) {
      const k = Math.floor(Math.random() * (j + 1));
      [gateways[j], gateways[k]] = [gateways[k], gateways[j]];
    }
    const { ms } = await timed(() => client.connectGateways({ gateways, caCert: cfg.caCert, onReselect: () => {}, reselectIntervalMs: 600000 }));
    const st = client.getStatus();
    const pings = Object.fromEntries((st.gatewaysStatus || []).map((g) => [g.name, g.pingMs]));
    out.passes.push({ active: st.activeGatewayName, pings });
    out.passMs.push(ms);
    await client.disconnectGateways();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

const [mode, json] = process.argv.slice(2);
const cfg = JSON.parse(json || '{}');
const modes = { ping: runPing, select: runSelect, proxy: runProxy };
(modes[mode] || runProxy)(cfg).then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`client_child: ${e.stack || e}\n`);
    process.exit(1);
  },
);
