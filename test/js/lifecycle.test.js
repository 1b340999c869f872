'use strict';
// Process life with a connection: each case runs in a child node process with
// a deadline, against a gateway emulator running in this process.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startCommand } = require('./helpers/child-process.js');

const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const certs = sharedCerts();
const INDEX = path.join(__dirname, '..', '..', 'index.js');

let gw;

test.before(async () => {
  gw = new GatewayEmulator({
    name: 'gw1',
    certs,
    script: { radius: { login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 's', state: 'AA==' } }] } },
  });
  await gw.start();
});

test.after(() => gw.stop());

// Code shared by the children: the addon, the gateway and a connect helper.
const PRELUDE = `
  const { GatewayClient, GatewayClientError, RadiusLoginState } = require(process.env.GW_INDEX);
  const gateways = [{ name: 'gw1', address: process.env.GW_ADDRESS }];
  const caCert = process.env.GW_CA;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  function connect(client, onReselect) {
    return client.connectGateways({ gateways, caCert, pingTimeoutMs: 500, reselectIntervalMs: 50, onReselect });
  }
`;

// Spawns a child running PRELUDE + source. Returns { child, done } where done
// resolves with its exit status and output; the child is killed at the deadline.
function startChild(source, { args = [], deadlineMs = 15000 } = {}) {
  return startCommand(process.execPath, [...args, '-e', PRELUDE + source], {
    deadlineMs, env: { GW_INDEX: INDEX, GW_ADDRESS: gw.address, GW_CA: certs.caPem },
  });
}

function assertClean(r) {
  assert.equal(r.timedOut, false, `child did not exit by itself\n${r.stderr}`);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.code, 0, r.stderr);
}

test('a connected process stays alive and exits by itself after disconnectGateways', async () => {
  const { child, done, output } = startChild(`
    const client = new GatewayClient({ logLevel: 3 });
    let events = 0;
    // A signal listener does not keep the process alive: only the connection can.
    process.on('SIGUSR2', () => {
      client.disconnectGateways().then(() => console.log('disconnected after', events > 0 ? 'events' : 'none'));
    });
    connect(client, () => { if (events++ === 0) console.log('first event'); });
  `);
  assert.ok(await output('first event'), 'no event reached the child');
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(child.exitCode, null, 'the child exited while connected');
  child.kill('SIGUSR2');
  const r = await done;
  assertClean(r);
  assert.match(r.stdout, /disconnected after events/);
});

test('a process whose connect failed exits by itself', async () => {
  const { done } = startChild(`
    const client = new GatewayClient({ logLevel: 3 });
    client.connectGateways({ gateways, caCert: 'garbage', onReselect: () => {} })
      .catch((e) => console.log('rejected', e instanceof GatewayClientError, e.code));
  `);
  const r = await done;
  assertClean(r);
  assert.equal(r.stdout.trim(), 'rejected true 111');
});

test('a throwing onReselect does not close the channel', async () => {
  // What the callback throws reaches 'uncaughtException', as from any other
  // callback, whatever Node.js's policy for Node-API callbacks says; the
  // events go on.
  for (const args of [[], ['--force-node-api-uncaught-exceptions-policy=true']]) {
    const { done } = startChild(`
      const client = new GatewayClient({ logLevel: 3 });
      let calls = 0;
      let uncaught = 0;
      process.on('uncaughtException', (e) => {
        if (e.message !== 'boom') throw e;
        uncaught++;
      });
      connect(client, () => {
        if (++calls === 3) {
          setImmediate(() => client.disconnectGateways().then(() => console.log(calls >= 3, uncaught)));
        }
        throw new Error('boom');
      });
    `, { args });
    const r = await done;
    assertClean(r);
    const [enough, uncaught] = r.stdout.trim().split(' ');
    assert.equal(enough, 'true', args.join(' '));
    assert.ok(Number(uncaught) >= 3, `uncaught ${uncaught} ${args.join(' ')}`);
    assert.doesNotMatch(r.stderr, /DEP0168/);
  }
});

test('collected objects: a dropped connected client lives on, everything else is finalized', async () => {
  const { done } = startChild(`
    const finalized = new Set();
    const registry = new FinalizationRegistry((name) => finalized.add(name));
    let events = 0;
    async function setUp() {
      const connected = new GatewayClient({ logLevel: 3 });
      registry.register(connected, 'connected');
      await connect(connected, () => { events++; });
      // A challenge state, dropped at once.
      const r = await connected.loginRadius('u', 'p');
      registry.register(r.radiusLoginCtx, 'state');

      const idle = new GatewayClient({ logLevel: 3 });
      registry.register(idle, 'idle');

      const done = new GatewayClient({ logLevel: 3 });
      registry.register(done, 'disconnected');
      await connect(done, () => {});
      await done.disconnectGateways();
    }
    (async () => {
      await setUp();
      for (let i = 0; i < 10 && finalized.size < 3; i++) {
        gc();
        await sleep(50);
      }
      const before = events;
      for (let i = 0; i < 200 && events < before + 3; i++) await sleep(20);
      console.log(JSON.stringify({ finalized: [...finalized].sort(), more: events - before }));
      process.exit(0);
    })();
  `, { args: ['--expose-gc'] });
  const r = await done;
  assertClean(r);
  const out = JSON.parse(r.stdout.trim());
  assert.deepEqual(out.finalized, ['disconnected', 'idle', 'state']);
  assert.ok(out.more >= 3, `events after gc: ${out.more}`);
});

test('a worker terminated while connected lets the process go on and exit', async () => {
  const { done } = startChild(`
    const { Worker } = require('node:worker_threads');
    const w = new Worker(PRELUDE_SRC + \`
      const { parentPort } = require('node:worker_threads');
      const client = new GatewayClient({ logLevel: 3 });
      let events = 0;
      connect(client, () => { if (++events === 2) parentPort.postMessage('events'); });
    \`, { eval: true });
    w.on('message', async () => {
      await w.terminate();
      // The engine keeps reporting for the worker's client; nothing may reach
      // the gone environment, and nothing keeps this process alive.
      await sleep(400);
      const c = new GatewayClient({ logLevel: 3 });
      await connect(c, () => {});
      await c.disconnectGateways();
      console.log('alive');
    });
  `.replace('PRELUDE_SRC', JSON.stringify(PRELUDE)));
  const r = await done;
  assertClean(r);
  assert.equal(r.stdout.trim(), 'alive');
});
