'use strict';
// The module loaded in several environments at once: the main thread and two
// worker threads each use their own classes, clients, events and RADIUS states.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const certs = sharedCerts();
const INDEX = path.join(__dirname, '..', '..', 'index.js');

// Runs in every environment; resolves with what it saw.
const SCENARIO = `
async function scenario(index, address, caCert) {
  const { GatewayClient, GatewayClientError, RadiusLoginState } = require(index);
  const out = {};
  const idle = new GatewayClient({ logLevel: 3 });
  try { idle.setToken('t'); } catch (e) { out.ownErrorClass = e instanceof GatewayClientError && e.code === 109; }

  const client = new GatewayClient({ logLevel: 3 });
  const events = [];
  await client.connectGateways({
    gateways: [{ name: 'gw1', address }], caCert, pingTimeoutMs: 500, reselectIntervalMs: 50,
    onReselect: (e) => events.push(e),
  });
  out.active = client.getStatus().activeGatewayName;
  const r = await client.loginRadius('user', 'pw');
  out.ownStateClass = r.radiusLoginCtx instanceof RadiusLoginState;
  const again = await client.loginRadiusChallenge(r.radiusLoginCtx, '1');
  out.sameState = again.radiusLoginCtx === r.radiusLoginCtx;
  const deadline = Date.now() + 8000;
  while (events.length < 3 && Date.now() < deadline) await new Promise((res) => setTimeout(res, 20));
  out.events = events.length >= 3 && events.every((e) => e.from === 'gw1' && e.to === 'gw1');
  await client.disconnectGateways();
  return out;
}
`;

let gw;

test.before(async () => {
  gw = new GatewayEmulator({
    name: 'gw1',
    certs,
    script: {
      radius: {
        login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 's', state: 'AA==' } }],
        challenge: [{ body: { type: 3, server_reply: 'again?', radius_server_id: 's2' } }],
      },
    },
  });
  await gw.start();
});

test.after(() => gw.stop());

function runInWorker() {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    ${SCENARIO}
    scenario(workerData.index, workerData.address, workerData.caCert)
      .then((out) => parentPort.postMessage(out), (e) => parentPort.postMessage({ error: String(e && e.stack || e) }));
  `, { eval: true, workerData: { index: INDEX, address: gw.address, caCert: certs.caPem } });
  return new Promise((resolve, reject) => {
    let result;
    worker.on('message', (m) => (result = m));
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, result }));
  });
}

test('two workers and the main thread use the module at the same time', async () => {
  const scenario = new Function('require', `${SCENARIO}; return scenario;`)(require);
  const expected = { ownErrorClass: true, active: 'gw1', ownStateClass: true, sameState: true, events: true };
  const [w1, w2, main] = await Promise.all([runInWorker(), runInWorker(), scenario(INDEX, gw.address, certs.caPem)]);
  assert.deepEqual(main, expected);
  for (const w of [w1, w2]) {
    // The worker ends by itself once disconnected: its channel is released.
    assert.equal(w.code, 0);
    assert.deepEqual(w.result, expected);
  }
  // And again after those environments are gone.
  const w3 = await runInWorker();
  assert.deepEqual([w3.code, w3.result], [0, expected]);
});
