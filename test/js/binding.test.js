'use strict';
// The module's classes without any gateway: exports, constructor options,
// GatewayClientError, RadiusLoginState creation, `this` checks, and a process
// that uses clients and must exit by itself.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');

const addon = require('../../index.js');
const { GatewayClient, GatewayClientError, RadiusLoginState } = addon;

const INDEX = path.join(__dirname, '..', '..', 'index.js');

// A TypeError with exactly this message and no code, as the parser raises.
function typeError(message) {
  return (err) => {
    assert.ok(err instanceof TypeError, `expected a TypeError, got ${err}`);
    assert.equal(err.message, message);
    assert.equal(err.code, undefined);
    return true;
  };
}

// Runs `source` in a fresh node with this addon; resolves with its exit code,
// signal and output, or with timedOut after `deadlineMs` (the child is killed).
function runChild(source, { args = [], deadlineMs = 15000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...args, '-e', source], {
      env: { ...process.env, GW_INDEX: INDEX },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, deadlineMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, timedOut });
    });
  });
}

const FRESH_STATUS = {
  proxyRunning: false,
  proxyAddress: null,
  directConn: true,
  activeGatewayName: null,
  gatewaysStatus: null,
};

test('the module exports the three classes', () => {
  assert.deepEqual(Object.keys(addon).sort(), ['GatewayClient', 'GatewayClientError', 'RadiusLoginState', 'codes']);
  for (const cls of [GatewayClient, GatewayClientError, RadiusLoginState]) {
    assert.equal(typeof cls, 'function');
  }
  assert.equal(GatewayClient.name, 'GatewayClient');
  const methods = Object.getOwnPropertyNames(GatewayClient.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(methods, [
    'startProxy', 'stopProxy', 'connectGateways', 'disconnectGateways', 'lockGateway', 'unlockGateway',
    'testGateways', 'setToken', 'getStatus', 'loginRadius', 'loginRadiusChallenge', 'close',
    'setProxyRules', 'getProxyStats', 'getConnections', 'closeConnection',
  ]);
  // `await using` ends a client as close() does.
  if (Symbol.asyncDispose) assert.equal(typeof GatewayClient.prototype[Symbol.asyncDispose], 'function');
  const d = Object.getOwnPropertyDescriptor(GatewayClient.prototype, 'getStatus');
  assert.equal(d.writable, false);
  assert.equal(d.enumerable, false);
  assert.equal(d.configurable, false);
});

test('constructor options are checked in read order', () => {
  const cases = [
    { args: [], message: 'expected object' },
    { args: [5], message: 'expected object' },
    { args: [null], message: 'expected object' },
    { args: ['x'], message: 'expected object' },
    { args: [{ logLevel: '3' }], message: "value 'logLevel' expect to be a number" },
    { args: [{ logLevel: null }], message: "value 'logLevel' expect to be a number" },
    { args: [{ tcpTimeoutSec: true }], message: "value 'tcpTimeoutSec' expect to be a number" },
    { args: [{ udpTimeoutSec: {} }], message: "value 'udpTimeoutSec' expect to be a number" },
    // Two bad fields: only the one read first is reported.
    { args: [{ udpTimeoutSec: 'x', logLevel: 'y' }], message: "value 'logLevel' expect to be a number" },
    { args: [{ udpTimeoutSec: 'x', tcpTimeoutSec: 'y' }], message: "value 'tcpTimeoutSec' expect to be a number" },
    // A function is an object whose properties are read.
    { args: [Object.assign(() => {}, { logLevel: 'x' })], message: "value 'logLevel' expect to be a number" },
  ];
  for (const { args, message } of cases) {
    assert.throws(() => new GatewayClient(...args), typeError(message), JSON.stringify(args));
  }
  assert.throws(() => GatewayClient({}), typeError("Class constructors cannot be invoked without 'new'"));
});

test('accepted options give a working client', () => {
  for (const opts of [{}, { logLevel: 2.7 }, { logLevel: 3, tcpTimeoutSec: 1, udpTimeoutSec: 1 },
    { logLevel: NaN, tcpTimeoutSec: Infinity }, () => {}, [], { extra: 'ignored' }]) {
    const c = new GatewayClient(opts);
    assert.deepEqual(c.getStatus(), FRESH_STATUS);
  }
});

test('an option getter that throws makes the constructor throw that error', () => {
  const boom = new Error('boom');
  const opts = { get logLevel() { throw boom; } };
  assert.throws(() => new GatewayClient(opts), (e) => e === boom);
});

test('getStatus of a fresh client, extra arguments ignored', () => {
  const c = new GatewayClient({});
  assert.deepEqual(c.getStatus(), FRESH_STATUS);
  assert.deepEqual(c.getStatus(1, 'x', {}), FRESH_STATUS);
  assert.deepEqual(Object.keys(c.getStatus()), [
    'proxyRunning', 'directConn', 'activeGatewayName', 'gatewaysStatus', 'proxyAddress',
  ]);
});

test('two clients own different engine clients', async () => {
  const a = new GatewayClient({ logLevel: 3 });
  const b = new GatewayClient({ logLevel: 3 });
  // Port 0: the system picks a free port.
  await a.startProxy({ localHost: '127.0.0.1', localPort: '0' });
  try {
    assert.equal(a.getStatus().proxyRunning, true);
    assert.equal(b.getStatus().proxyRunning, false);
    await assert.rejects(a.startProxy({ localHost: '127.0.0.1', localPort: '0' }),
      (e) => e instanceof GatewayClientError && e.code === 106 && e.message === 'proxy already running');
    // b's own proxy is independent of a's.
    await b.startProxy({ localHost: '127.0.0.1', localPort: '0' });
    assert.equal(b.getStatus().proxyRunning, true);
    assert.equal(await b.stopProxy(), undefined);
  } finally {
    assert.equal(await a.stopProxy(), undefined);
  }
  assert.equal(a.getStatus().proxyRunning, false);
  assert.equal(b.getStatus().proxyRunning, false);
  // Stopping a proxy that does not run succeeds.
  assert.equal(await b.stopProxy(), undefined);
});

test('Promise methods return a pending Promise at once', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  let settled = false;
  const p = c.disconnectGateways().then((v) => {
    settled = true;
    return v;
  });
  assert.ok(p instanceof Promise);
  assert.equal(settled, false);
  assert.equal(await p, undefined);
});

test('GatewayClientError holds its own code and message and is no Error', () => {
  const e = new GatewayClientError(7, 'x');
  assert.equal(e.code, 7);
  assert.equal(e.message, 'x');
  assert.ok(e instanceof GatewayClientError);
  assert.equal(e instanceof Error, false);
  assert.equal(e.stack, undefined);
  assert.deepEqual(Object.keys(e), ['code', 'message']);
  for (const key of ['code', 'message']) {
    const d = Object.getOwnPropertyDescriptor(e, key);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
  }

  const empty = new GatewayClientError();
  assert.ok(Object.hasOwn(empty, 'code'));
  assert.equal(empty.code, undefined);
  assert.equal(empty.message, undefined);

  // Stored unchanged and without checks.
  const obj = {};
  const odd = new GatewayClientError('a', obj);
  assert.equal(odd.code, 'a');
  assert.equal(odd.message, obj);

  assert.throws(() => GatewayClientError(1, 'x'), typeError("Class constructors cannot be invoked without 'new'"));
});

test('engine errors of synchronous methods are thrown as GatewayClientError', () => {
  const c = new GatewayClient({ logLevel: 3 });
  // No gateway set yet.
  for (const call of [() => c.setToken('t'), () => c.lockGateway('gw1'), () => c.lockGateway()]) {
    assert.throws(call, (e) => {
      assert.ok(e instanceof GatewayClientError);
      assert.equal(e.code, 109);
      assert.equal(e.message, 'gateway not connected');
      return true;
    });
  }
});

test('RadiusLoginState cannot be created from JavaScript', () => {
  for (const args of [[], [1], [{}], [null, null]]) {
    assert.throws(() => new RadiusLoginState(...args), typeError("can't be created manually"));
  }
  class Sub extends RadiusLoginState {}
  assert.throws(() => new Sub(), typeError("can't be created manually"));
  assert.throws(() => RadiusLoginState(), typeError("Class constructors cannot be invoked without 'new'"));
  const d = Object.getOwnPropertyDescriptor(RadiusLoginState.prototype, 'gatewayName');
  assert.equal(typeof d.get, 'function');
  assert.equal(d.set, undefined);
  assert.equal(d.enumerable, true);
});

test('methods and getters refuse a `this` of another kind', () => {
  const c = new GatewayClient({ logLevel: 3 });
  const notClients = [
    {},
    new GatewayClientError(1, 'x'),
    Object.create(GatewayClient.prototype),
    // Another class's wrapped object dressed up as a client.
    Object.setPrototypeOf(new GatewayClientError(1, 'x'), GatewayClient.prototype),
  ];
  for (const self of notClients) {
    assert.throws(() => GatewayClient.prototype.getStatus.call(self), typeError('Illegal invocation'));
    assert.throws(() => GatewayClient.prototype.connectGateways.call(self, {}), typeError('Illegal invocation'));
  }
  const getter = Object.getOwnPropertyDescriptor(RadiusLoginState.prototype, 'login').get;
  for (const self of [{}, c, Object.create(RadiusLoginState.prototype),
    Object.setPrototypeOf(new GatewayClient({ logLevel: 3 }), RadiusLoginState.prototype)]) {
    assert.throws(() => getter.call(self), typeError('Illegal invocation'));
  }
  // The real client is still fine.
  assert.deepEqual(c.getStatus(), FRESH_STATUS);
});

test('a process that only creates clients exits by itself', async () => {
  const r = await runChild(`
    const { GatewayClient } = require(process.env.GW_INDEX);
    const clients = [];
    for (let i = 0; i < 5; i++) clients.push(new GatewayClient({ logLevel: 3 }));
    try { new GatewayClient(5); } catch (e) {}
    Promise.all(clients.map((c) => c.disconnectGateways())).then(() => console.log('done'));
  `);
  assert.equal(r.timedOut, false, 'child did not exit by itself');
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'done');
});

test('codes name the codes the engine gives', async () => {
  const { codes } = addon;
  assert.ok(Object.isFrozen(codes));
  const c = new GatewayClient({ logLevel: 4 });
  const code = async (fn) => {
    try {
      await fn();
    } catch (e) {
      assert.ok(e instanceof GatewayClientError, String(e));
      return e.code;
    }
    return 'no error';
  };
  await c.startProxy({ localHost: '127.0.0.1', localPort: '0' });
  try {
    const cases = [
      [codes.PROXY_RUNNING, () => c.startProxy({ localHost: '127.0.0.1', localPort: '0' })],
      [codes.BAD_ARGS, () => c.testGateways({ gateways: [{ name: 'a', address: '127.0.0.1:1' }, { name: 'a', address: '127.0.0.1:2' }] })],
      [codes.INVALID_CERTS, () => c.testGateways({ gateways: [], caCert: 'not a certificate' })],
      [codes.GATEWAY_NOT_CONNECTED, () => c.lockGateway('a')],
      [codes.GATEWAY_NOT_CONNECTED, () => c.loginRadius('alice', 'pw')],
    ];
    for (const [want, fn] of cases) assert.equal(await code(fn), want, fn.toString());
    const other = new GatewayClient({ logLevel: 4 });
    assert.equal(await code(() => other.startProxy({ localHost: '127.0.0.1', localPort: c.getStatus().proxyAddress.split(':')[1] })),
      codes.PROXY_LISTEN);
  } finally {
    await c.stopProxy();
  }
});
