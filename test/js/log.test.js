'use strict';
// Log routing: with `onLog` a client's engine lines reach the function on the
// JavaScript thread instead of standard error, through a bounded queue that
// drops and counts when the thread is busy. Each case runs in a child process
// with a deadline, so that its standard error can be checked.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runCommand } = require('./helpers/child-process.js');

const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const certs = sharedCerts();
const INDEX = path.join(__dirname, '..', '..', 'index.js');

let gw;

test.before(async () => {
  gw = new GatewayEmulator({ name: 'gw1', certs });
  await gw.start();
});

test.after(() => gw.stop());

const PRELUDE = `
  const { GatewayClient } = require(process.env.GW_INDEX);
  const gateways = [{ name: 'gw1', address: process.env.GW_ADDRESS }];
  const caCert = process.env.GW_CA;
  const say = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
`;

async function runChild(source, { deadlineMs = 20000 } = {}) {
  const r = await runCommand(process.execPath, ['-e', PRELUDE + source], {
    deadlineMs, env: { GW_INDEX: INDEX, GW_ADDRESS: gw.address, GW_CA: certs.caPem },
  });
  return { ...r, messages: r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)) };
}

const TAGGED = /\[ {2}DEBUG {3}\]|\[ {3}INFO {3}\]|\[ {3}WARN {3}\]|\[ {2}ERROR! {2}\]/;

test('onLog receives the lines of a connect on the JavaScript thread, and standard error none', async () => {
  const r = await runChild(`
    const { isMainThread } = require('node:worker_threads');
    const lines = [];
    const c = new GatewayClient({
      logLevel: 0,
      onLog: (level, message, time, dropped) => lines.push({ level, message, time: time instanceof Date ? time.getTime() : 'not a Date', dropped, main: isMainThread }),
    });
    const before = Date.now();
    c.connectGateways({
      gateways: [...gateways, { name: 'down', address: '127.0.0.1:1' }],
      caCert, pingTimeoutMs: 500, reselectIntervalMs: 100, onReselect() {},
    }).then(() => new Promise((r) => setTimeout(r, 400))).then(() => c.disconnectGateways()).then(() => {
      setTimeout(() => say({ lines, before, after: Date.now() }), 100);
    });
  `);
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.doesNotMatch(r.stderr, TAGGED);
  const [{ lines, before, after }] = r.messages;
  assert.ok(lines.length > 0);
  for (const l of lines) {
    assert.ok([0, 1, 2, 3].includes(l.level), JSON.stringify(l));
    assert.ok(l.time >= before - 1000 && l.time <= after, JSON.stringify(l));
    assert.equal(l.dropped, 0);
    assert.equal(l.main, true);
    assert.doesNotMatch(l.message, TAGGED);
  }
  const text = lines.map((l) => `${l.level} ${l.message}`);
  assert.ok(text.includes('0 gateway-select: updating active gateway task'), text.join('\n'));
  assert.ok(text.some((t) => /^1 gateway-select: ping for gateway down .*connection refused$/.test(t)), text.join('\n'));
  assert.ok(text.includes('0 gwselect: stop called'), text.join('\n'));
});

test('the level still filters, a busy JavaScript thread loses lines but counts them, and logging holds no process', async () => {
  const r = await runChild(`
    const lines = [];
    const c = new GatewayClient({ logLevel: 1, onLog: (level, message, time, dropped) => lines.push([level, dropped]) });
    const down = Array.from({ length: 20 }, (_, i) => ({ name: 'd' + i, address: '127.0.0.1:1' }));
    c.connectGateways({ gateways: down, pingTimeoutMs: 300, reselectIntervalMs: 5, onReselect() {} }).then(() => {
      // Far more lines than the queue holds fall due while this thread is busy.
      const end = Date.now() + 1500;
      while (Date.now() < end);
      setTimeout(() => c.disconnectGateways().then(() => setTimeout(() => say({ lines }), 100)), 50);
    });
  `);
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.doesNotMatch(r.stderr, TAGGED);
  const [{ lines }] = r.messages;
  assert.ok(lines.every(([level]) => level >= 1), 'no debug line at level 1');
  const dropped = lines.reduce((n, [, d]) => n + d, 0);
  assert.ok(dropped > 0, `nothing dropped of ${lines.length} lines`);
});

test('an onLog that is not a function is refused; one that throws reaches uncaughtException', async () => {
  const r = await runChild(`
    let refused;
    try { new GatewayClient({ onLog: 'stderr' }); } catch (e) { refused = [e.constructor.name, e.message]; }
    process.on('uncaughtException', (e) => {
      say({ refused, uncaught: e.message });
      process.exit(0);
    });
    const c = new GatewayClient({ logLevel: 0, onLog: () => { throw new Error('from onLog'); } });
    c.connectGateways({ gateways, caCert, pingTimeoutMs: 500, reselectIntervalMs: 100, onReselect() {} });
  `);
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.deepEqual(r.messages, [{ refused: ['TypeError', 'onLog expect to be function'], uncaught: 'from onLog' }]);
});

test('Workers that logged through onLog end, by themselves or by terminate(), while lines are queued', async () => {
  const r = await runChild(`
    const { Worker } = require('node:worker_threads');
    const src = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const { GatewayClient } = require(workerData.index);
      let lines = 0;
      const c = new GatewayClient({ logLevel: 0, onLog: () => { lines += 1; } });
      const down = Array.from({ length: 10 }, (_, i) => ({ name: 'down' + i, address: '127.0.0.1:1' }));
      c.connectGateways({ gateways: [...workerData.gateways, ...down], caCert: workerData.caCert, pingTimeoutMs: 300,
        reselectIntervalMs: 60000, onReselect() {} })
        .then(() => new Promise((r) => setTimeout(r, 50)))
        .then(() => c.disconnectGateways())
        .then(() => parentPort.postMessage(lines));
    \`;
    (async () => {
      const seen = [];
      for (let i = 0; i < 6; i++) {
        const w = new Worker(src, { eval: true, workerData: { index: process.env.GW_INDEX, gateways, caCert } });
        w.on('error', (e) => say({ workerError: String(e) }));
        const exited = new Promise((r) => w.once('exit', r));
        seen.push(await new Promise((r) => w.once('message', r)));
        if (i % 2) await w.terminate();
        await exited;
      }
      say({ allLogged: seen.every((n) => n > 0) });
    })();
  `, { deadlineMs: 40000 });
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.deepEqual(r.messages, [{ allLogged: true }]);
});
