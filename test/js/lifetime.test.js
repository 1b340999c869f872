'use strict';
// Environments that end while the engine works: Workers terminated during
// each network method, a Worker-only load, a terminated Worker with its proxy
// running, process.exit with everything running, and a throwing onReselect.
// Each scenario runs in a child process with a deadline and must end with
// exit code 0 and no signal; threads and descriptors return to their idle
// counts where the child measures them.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('./helpers/child-process');

const CHILD = path.join(__dirname, 'helpers', 'lifetime-child.js');

const runChild = (args, { deadlineMs = 120000, env = {} } = {}) => runScript(CHILD, args, { deadlineMs, env });

function assertClean(r) {
  assert.equal(r.signal, null, `child ended by ${r.signal}: ${r.stderr.slice(-2000)}`);
  assert.equal(r.code, 0, `child exit ${r.code}: ${r.stderr.slice(-2000)}`);
  assert.ok(r.result && !r.result.error, JSON.stringify(r.result));
  assert.doesNotMatch(r.stderr, /DEP0168|terminate called|Napi::Error/);
}

// A call in flight when its Worker is terminated runs to its own bound (the
// environment's clean-up comes after it); a login's bound is 30 s, so it runs
// once where the others run three times. Every child starts at once: they
// mostly wait.
const methods = [
  ['testGateways', 3],
  ['connectGateways', 3],
  ['loginRadius', 1],
  ['disconnectGateways', 3],
  ['startProxy', 3],
  ['stopProxy', 3],
];
const terminations = methods.map(([method, runs]) => [
  method,
  runs,
  runChild(['terminate', method], { env: { LT_RUNS: String(runs) } }),
]);
const workerOnly = runChild(['worker-only']);
const terminateProxy = runChild(['terminate-proxy']);
const terminateSpares = runChild(['terminate-spares']);

test('a Worker terminated during each network method ends cleanly', async (t) => {
  for (const [method, runs, child] of terminations) {
    await t.test(method, async () => {
      const r = await child;
      assertClean(r);
      assert.equal(r.result.runs.length, runs);
      assert.equal(r.result.portFree, true);
      assert.ok(r.result.counts.idle, JSON.stringify(r.result.counts));
    });
  }
});

test('a Worker-only load: full cycle, terminate while connected, process.exit while connected', async () => {
  const r = await workerOnly;
  assertClean(r);
  assert.deepEqual(r.result.full, { code: 0, seen: ['done'] });
  assert.deepEqual(r.result.idle.seen, ['calling']);
  assert.equal(r.result.exit.code, 0);
  assert.equal(r.result.portFree, true);
  assert.ok(r.result.counts.idle, JSON.stringify(r.result.counts));
});

test('a terminated Worker closes the spare connections its proxy kept at the gateway', async () => {
  const r = await terminateSpares;
  assertClean(r);
  assert.equal(r.result.sparesReady, true);
  assert.equal(r.result.sparesClosed, true);
  assert.equal(r.result.portFree, true);
  assert.ok(r.result.counts.idle, JSON.stringify(r.result.counts));
});

test('a terminated Worker releases its proxy port and closes its relays', async () => {
  const r = await terminateProxy;
  assertClean(r);
  assert.equal(r.result.portFree, true);
  assert.equal(r.result.relayClosed, true);
});

test('process.exit with a connection, a proxy, a relay and a test in flight', async () => {
  const runs = await Promise.all([0, 1, 2, 3, 4].map(() => runChild(['exit-main'], { deadlineMs: 60000 })));
  for (const r of runs) assertClean(r);
});

test('an exception from onReselect reaches uncaughtException, and exit stays clean', async () => {
  const runs = await Promise.all([0, 1, 2].map(() => runChild(['throwing-onreselect'], { deadlineMs: 60000 })));
  for (const r of runs) {
    assertClean(r);
    assert.deepEqual(r.result.caught, ['from onReselect', 'from onReselect', 'from onReselect']);
  }
});
