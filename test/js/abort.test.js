'use strict';
// AbortSignal on testGateways, connectGateways, startProxy, loginRadius and
// loginRadiusChallenge, and close() / Symbol.asyncDispose.
//
// The aborts of calls a gateway keeps waiting (a login never answered, pings
// and a connect whose TLS handshake never ends) are timed and counted in a
// child process (helpers/abort-child.js), so that no other test moves its
// thread and descriptor counts; the rest runs here against emulators.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { getEventListeners } = require('node:events');

const { GatewayClient, GatewayClientError, RadiusLoginState } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');
const { runScript } = require('./helpers/child-process');

const certs = sharedCerts();
const CHILD = path.join(__dirname, 'helpers', 'abort-child.js');
const TRIES = 5;
const PROXY = { localHost: '127.0.0.1', localPort: '0' };

const runChild = (deadlineMs = 90000) => runScript(CHILD, [String(TRIES)], { deadlineMs });
// Started at once: it mostly waits on its gateways while the tests below run.
const child = runChild();

function gwError(code, message) {
  return (e) => {
    assert.ok(e instanceof GatewayClientError, `expected a GatewayClientError, got ${e}`);
    assert.equal(e.code, code);
    if (message !== undefined) assert.equal(e.message, message);
    return true;
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('an abort cuts a waiting call short with the signal\'s reason and leaves nothing behind', async (t) => {
  const r = await child;
  assert.ok(r.result && !r.result.error, `${JSON.stringify(r.result)}\n${r.stderr.slice(-2000)}`);
  for (const name of ['login', 'testGateways', 'connectGateways']) {
    await t.test(name, () => {
      const s = r.result[name];
      for (const [label, tries] of Object.entries(s.tries)) {
        const what = `${label}: ${JSON.stringify(tries)}`;
        assert.equal(tries.length, TRIES, what);
        for (const one of tries) {
          assert.equal(typeof one.ms, 'number', what);
          assert.equal(one.reasonOk, true, what);
          assert.equal(one.reasonName, label === 'default' ? 'AbortError' : 'Error', what);
          // The gateway saw every connection of the call closed.
          assert.equal(one.gatewayClosed, true, what);
        }
        // Single samples on a loaded machine can take a scheduling delay or
        // two; the median of the tries is held to the 50 ms bound.
        assert.ok(median(tries.map((x) => x.ms)) <= 50, what);
      }
      assert.ok(s.afterAborts.idle, `after the aborts: ${JSON.stringify(s.afterAborts)}`);
      assert.ok(s.afterTeardown.idle, `after the teardown: ${JSON.stringify(s.afterTeardown)}`);
    });
  }
  assert.equal(r.result.connectLeftDisconnected, true, 'an aborted connect leaves the client disconnected');
  // close() stopped the proxy (its port is free) and let go of the connection:
  // the child then exited by itself.
  assert.deepEqual(r.result.closed, { portFree: true });
  assert.equal(r.signal, null, `child killed at the deadline: ${r.stderr.slice(-2000)}`);
  assert.equal(r.code, 0, r.stderr.slice(-2000));
});

let gw; // healthy; a login is answered by a challenge, its answer accepted
let hold; // takes pings and the first login and never answers them
test.before(async () => {
  gw = new GatewayEmulator({
    name: 'gw',
    certs,
    script: {
      status: { delayMs: 100 },
      radius: {
        login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 's', state: 'c3Q=' } }],
        challenge: [{ body: { type: 1, token: 'tok' } }],
      },
    },
  });
  hold = new GatewayEmulator({ name: 'hold', certs, script: { status: { mode: 'silent' } } });
  await Promise.all([gw.start(), hold.start()]);
});
test.after(() => Promise.all([gw.stop(), hold.stop()]));

const list = (...gws) => gws.map((g) => ({ name: g.name, address: g.address }));
const connectOpts = (gws, extra) => ({ gateways: list(...gws), caCert: certs.caPem, pingTimeoutMs: 3000,
  reselectIntervalMs: 600000, onReselect: () => {}, ...extra });

// A client connected to gw with a RadiusLoginState of gw's challenge.
async function withChallenge(t) {
  const c = new GatewayClient({ logLevel: 3 });
  await c.connectGateways(connectOpts([gw]));
  t.after(() => c.disconnectGateways());
  const r = await c.loginRadius('u', 'p');
  assert.ok(r.radiusLoginCtx instanceof RadiusLoginState);
  return { c, state: r.radiusLoginCtx };
}

// Each method with its options carrying `signal`, on a connected client `c`
// (with a challenge state) and an idle one `idle`.
const METHODS = [
  ['testGateways', ({ idle }, signal) => idle.testGateways({ gateways: list(gw), caCert: certs.caPem, signal })],
  ['connectGateways', ({ idle }, signal) => idle.connectGateways(connectOpts([gw], { signal }))],
  ['startProxy', ({ c }, signal) => c.startProxy({ ...PROXY, signal })],
  ['loginRadius', ({ c }, signal) => c.loginRadius('u', 'p', { signal })],
  ['loginRadiusChallenge', ({ c, state }, signal) => c.loginRadiusChallenge(state, '1', { signal })],
];

test('an already aborted signal rejects at once with its reason and starts nothing', async (t) => {
  const ctx = { ...(await withChallenge(t)), idle: new GatewayClient({ logLevel: 3 }) };
  gw.resetRecords();
  for (const reason of [undefined, new Error('ours'), 'a string reason']) {
    for (const [name, call] of METHODS) {
      const ac = new AbortController();
      ac.abort(reason);
      const t0 = performance.now();
      await assert.rejects(call(ctx, ac.signal), (e) => e === ac.signal.reason, `${name} (${String(reason)})`);
      assert.ok(performance.now() - t0 < 50, name);
    }
  }
  // Give a connection that was started anyway the time to arrive.
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(gw.connections, 0, 'the gateway saw no connection');
  assert.equal(ctx.c.getStatus().proxyRunning, false);
  assert.equal(ctx.idle.getStatus().gatewaysStatus, null);
  // The challenge state is not left busy.
  assert.deepEqual(await ctx.c.loginRadiusChallenge(ctx.state, '1'), { resultType: 1, token: 'tok' });
});

test('a signal that is not an AbortSignal is a TypeError thrown before anything starts', async (t) => {
  const ctx = { ...(await withChallenge(t)), idle: new GatewayClient({ logLevel: 3 }) };
  const fake = { aborted: false, reason: undefined, addEventListener() {}, removeEventListener() {} };
  for (const bad of [{}, 'signal', 1, true, fake, new AbortController()]) {
    for (const [name, call] of METHODS) {
      assert.throws(() => call(ctx, bad), (e) => e instanceof TypeError
        && e.message === "value 'signal' expect to be AbortSignal", `${name} with ${String(bad)}`);
    }
  }
  // Nothing was left half-started: the connect and the answer are not "in progress".
  await ctx.idle.connectGateways(connectOpts([gw]));
  assert.equal(ctx.idle.getStatus().activeGatewayName, 'gw');
  await ctx.idle.disconnectGateways();
  assert.deepEqual(await ctx.c.loginRadiusChallenge(ctx.state, '1'), { resultType: 1, token: 'tok' });
  // An absent signal is no signal.
  assert.deepEqual(await ctx.idle.testGateways({ gateways: [], signal: undefined }), []);
});

test('after an abort the client goes on working, and other calls are not touched', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  const until = async (pred) => {
    for (let i = 0; i < 500 && !pred(); i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(pred());
  };

  // A ping pass aborted while another one on the same client goes on.
  hold.resetRecords();
  let ac = new AbortController();
  const aborted = c.testGateways({ gateways: list(hold), caCert: certs.caPem, pingTimeoutMs: 5000, signal: ac.signal });
  const other = c.testGateways({ gateways: list(gw), caCert: certs.caPem, pingTimeoutMs: 5000 });
  await until(() => hold.requests.length > 0);
  ac.abort();
  await assert.rejects(aborted, (e) => e === ac.signal.reason);
  const [st] = await other;
  assert.equal(st.connectionStatus, 'ok');

  // A connect aborted during its first selection; the next one is accepted.
  ac = new AbortController();
  hold.resetRecords();
  const connect = c.connectGateways(connectOpts([hold], { signal: ac.signal }));
  await until(() => hold.requests.length > 0);
  const stop = new Error('stop');
  ac.abort(stop);
  await assert.rejects(connect, (e) => e === stop);
  assert.equal(c.getStatus().gatewaysStatus, null);
  await c.connectGateways(connectOpts([gw]));
  try {
    assert.equal(c.getStatus().activeGatewayName, 'gw');

    // A login aborted while the gateway holds it; the next one is answered.
    gw.setScript({ radius: { login: [{ mode: 'silent' }, { body: { type: 1, token: 'after' } }] } });
    gw.resetRecords();
    ac = new AbortController();
    const login = c.loginRadius('u', 'p', { signal: ac.signal });
    await until(() => gw.requests.some((q) => q.type === 3));
    ac.abort();
    await assert.rejects(login, (e) => e === ac.signal.reason);
    assert.deepEqual(await c.loginRadius('u', 'p'), { resultType: 1, token: 'after' });

    // A signal shared by calls that settle keeps no listener of theirs, and
    // aborting it later changes nothing.
    ac = new AbortController();
    for (let i = 0; i < 20; i++) {
      await c.testGateways({ gateways: [], signal: ac.signal });
      await c.loginRadius('u', 'p', { signal: ac.signal });
    }
    await c.startProxy({ ...PROXY, signal: ac.signal });
    assert.equal(getEventListeners(ac.signal, 'abort').length, 0);
    ac.abort();
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(c.getStatus().proxyRunning, true);
    assert.equal(c.getStatus().activeGatewayName, 'gw');
  } finally {
    gw.setScript({
      status: { delayMs: 100 },
      radius: {
        login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 's', state: 'c3Q=' } }],
        challenge: [{ body: { type: 1, token: 'tok' } }],
      },
    });
    await c.stopProxy();
    await c.disconnectGateways();
  }
});

test('30 calls under way on one signal, on two clients: one listener on it, no warning, each rejects with its reason', async (t) => {
  const warnings = [];
  const onWarning = (w) => warnings.push(w);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));
  const clients = [new GatewayClient({ logLevel: 3 }), new GatewayClient({ logLevel: 3 })];
  t.after(() => Promise.all(clients.map((c) => c.close())));
  hold.resetRecords();
  const ac = new AbortController();
  const calls = Array.from({ length: 30 }, (_, i) => clients[i % 2].testGateways({
    gateways: list(hold), caCert: certs.caPem, pingTimeoutMs: 10000, signal: ac.signal,
  }));
  assert.equal(getEventListeners(ac.signal, 'abort').length, 1);
  // The calls wait in turn; the first ones' pings are under way.
  for (let i = 0; i < 500 && hold.requests.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
  ac.abort();
  const results = await Promise.allSettled(calls);
  assert.equal(results.filter((r) => r.status === 'rejected' && r.reason === ac.signal.reason).length, 30);
  assert.equal(getEventListeners(ac.signal, 'abort').length, 0);
  // Node emits its warning on a later turn.
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(warnings.map((w) => w.name), []);
});

test('close(): every call then fails with code 1; close again and asyncDispose resolve', async (t) => {
  const { c: other, state } = await withChallenge(t);
  const c = new GatewayClient({ logLevel: 3 });
  assert.equal(await c.close(), undefined);
  assert.equal(await c.close(), undefined, 'close is idempotent');
  const invalid = gwError(1, 'invalid gateway client handle');
  const async = [
    () => c.testGateways({ gateways: [] }),
    () => c.connectGateways(connectOpts([gw])),
    () => c.disconnectGateways(),
    () => c.startProxy(PROXY),
    () => c.stopProxy(),
    () => c.loginRadius('u', 'p'),
    () => c.loginRadiusChallenge(state, '1'),
  ];
  for (const call of async) await assert.rejects(call(), invalid, String(call));
  for (const call of [() => c.getStatus(), () => c.lockGateway('gw'), () => c.setToken('t')]) {
    assert.throws(call, invalid, String(call));
  }
  // The state's own client is untouched.
  assert.deepEqual(await other.loginRadiusChallenge(state, '1'), { resultType: 1, token: 'tok' });

  // Symbol.asyncDispose does what close() does, here on a connected client.
  assert.equal(typeof Symbol.asyncDispose, 'symbol');
  const d = new GatewayClient({ logLevel: 3 });
  await d.connectGateways(connectOpts([gw]));
  assert.equal(await d[Symbol.asyncDispose](), undefined);
  assert.throws(() => d.getStatus(), invalid);
  assert.equal(await d.close(), undefined);
});

test('close() during a connect: the connect fails and close resolves', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  hold.resetRecords();
  const connect = c.connectGateways(connectOpts([hold]));
  for (let i = 0; i < 500 && hold.requests.length === 0; i++) await new Promise((r) => setTimeout(r, 10));
  const t0 = performance.now();
  // Cut short (121) or refused by the closed handle (1), well before the
  // first selection's 3 s would have ended it.
  const failed = assert.rejects(connect, (e) => e instanceof GatewayClientError && [1, 121].includes(e.code));
  await c.close();
  await failed;
  assert.ok(performance.now() - t0 < 1000);
  assert.throws(() => c.getStatus(), gwError(1));
});
