'use strict';
// Argument and option checks of every method: one synchronous TypeError with
// the exact text, raised before any engine work.

const test = require('node:test');
const assert = require('node:assert/strict');

const { GatewayClient, GatewayClientError, RadiusLoginState } = require('../../index.js');

function typeError(message) {
  return (err) => {
    assert.ok(err instanceof TypeError, `expected a TypeError, got ${err}`);
    assert.equal(err.message, message);
    assert.equal(err.code, undefined);
    return true;
  };
}

const fn = () => {};
const gw = [{ name: 'gw1', address: '127.0.0.1:1' }];

// [method, arguments, message]
const CASES = [
  // testGateways: gateways, caCert, pingTimeoutMs, then the elements
  ['testGateways', [], 'expected object'],
  ['testGateways', [5], 'expected object'],
  ['testGateways', [{}], "field 'gateways' is requered"],
  ['testGateways', [{ gateways: {} }], "value 'gateways' expect to be array"],
  ['testGateways', [{ gateways: null }], "value 'gateways' expect to be array"],
  ['testGateways', [{ gateways: 'x' }], "value 'gateways' expect to be array"],
  ['testGateways', [{ gateways: [], caCert: 5 }], "value 'caCert' expect to be a string"],
  ['testGateways', [{ gateways: [], caCert: null }], "value 'caCert' expect to be a string"],
  ['testGateways', [{ gateways: [], pingTimeoutMs: '100' }], "value 'pingTimeoutMs' expect to be a number"],
  ['testGateways', [{ gateways: {}, caCert: 5 }], "value 'gateways' expect to be array"],
  ['testGateways', [{ gateways: [5] }], 'expected object'],
  ['testGateways', [{ gateways: [null] }], 'expected object'],
  ['testGateways', [{ gateways: [{}] }], "field 'address' is requered"],
  ['testGateways', [{ gateways: [{ address: 5 }] }], "value 'address' expect to be a string"],
  ['testGateways', [{ gateways: [{ name: 5, address: 'h:1' }] }], "value 'name' expect to be a string"],
  ['testGateways', [{ gateways: [{ name: null }] }], "value 'name' expect to be a string"],
  // A bad element after a good one stops the call.
  ['testGateways', [{ gateways: [{ address: 'h:1' }, 'x'] }], 'expected object'],
  // Options are read before the elements.
  ['testGateways', [{ gateways: [5], pingTimeoutMs: {} }], "value 'pingTimeoutMs' expect to be a number"],

  // connectGateways: gateways, caCert, pingTimeoutMs, reselectIntervalMs,
  // pingThreasholdMs, onReselect, then the elements
  ['connectGateways', [], 'expected object'],
  ['connectGateways', [{ onReselect: fn }], "field 'gateways' is requered"],
  ['connectGateways', [{ gateways: gw, caCert: 1, onReselect: fn }], "value 'caCert' expect to be a string"],
  ['connectGateways', [{ gateways: gw, pingTimeoutMs: null, onReselect: fn }], "value 'pingTimeoutMs' expect to be a number"],
  ['connectGateways', [{ gateways: gw, reselectIntervalMs: 'x', onReselect: fn }], "value 'reselectIntervalMs' expect to be a number"],
  ['connectGateways', [{ gateways: gw, pingThreasholdMs: [], onReselect: fn }], "value 'pingThreasholdMs' expect to be a number"],
  // The correct spelling is the same option.
  ['connectGateways', [{ gateways: gw, pingThresholdMs: 'x', onReselect: fn }], "value 'pingThresholdMs' expect to be a number"],
  ['connectGateways', [{ gateways: gw, pingThreasholdMs: 5, pingThresholdMs: 6, onReselect: fn }],
    "values 'pingThreasholdMs' and 'pingThresholdMs' differ"],
  ['connectGateways', [{ gateways: gw }], "field 'onReselect' is requered"],
  ['connectGateways', [{ gateways: gw, onReselect: 5 }], "value 'onReselect' expect to be function"],
  ['connectGateways', [{ gateways: gw, onReselect: null }], "value 'onReselect' expect to be function"],
  ['connectGateways', [{ gateways: gw, onReselect: {} }], "value 'onReselect' expect to be function"],
  ['connectGateways', [{ gateways: [{ address: 5 }], onReselect: fn }], "value 'address' expect to be a string"],
  ['connectGateways', [{ gateways: [{ name: 'a' }], onReselect: fn }], "field 'address' is requered"],
  // onReselect is read before the elements.
  ['connectGateways', [{ gateways: [5] }], "field 'onReselect' is requered"],

  // startProxy: localHost, localPort, both strings
  ['startProxy', [], 'expected object'],
  ['startProxy', [null], 'expected object'],
  ['startProxy', [{}], "field 'localHost' is requered"],
  ['startProxy', [{ localHost: 1, localPort: '1080' }], "value 'localHost' expect to be a string"],
  ['startProxy', [{ localHost: '127.0.0.1' }], "field 'localPort' is requered"],
  ['startProxy', [{ localHost: '127.0.0.1', localPort: 1080 }], "value 'localPort' expect to be a string"],

  ['lockGateway', [1], 'locGateway string expected'],
  ['lockGateway', [{}], 'locGateway string expected'],
  ['lockGateway', [false], 'locGateway string expected'],
  ['setToken', [{}], 'setToken string expected'],
  ['setToken', [5], 'setToken string expected'],

  ['loginRadius', [], 'loginRadius: login and password expected'],
  ['loginRadius', [5], 'loginRadius: login expect to be string'],
  ['loginRadius', [null, 'p'], 'loginRadius: login expect to be string'],
  ['loginRadius', ['u', 5], 'loginRadius: password expect to be string'],
  ['loginRadius', ['u', {}], 'loginRadius: password expect to be string'],

  ['loginRadiusChallenge', [], 'loginRadiusChallenge: expected state and challenge'],
  ['loginRadiusChallenge', [{}], 'loginRadiusChallenge: expected state and challenge'],
  ['loginRadiusChallenge', [{}, 'a', 'b'], 'loginRadiusChallenge: expected state and challenge'],
  ['loginRadiusChallenge', [{}, 'a'], 'loginRadiusChallenge: state expected'],
  ['loginRadiusChallenge', [null, 'a'], 'loginRadiusChallenge: state expected'],
  ['loginRadiusChallenge', [new GatewayClientError(1, 'x'), 'a'], 'loginRadiusChallenge: state expected'],
  ['loginRadiusChallenge', [Object.create(RadiusLoginState.prototype), 'a'], 'loginRadiusChallenge: state expected'],
  // The state is checked before the challenge.
  ['loginRadiusChallenge', [{}, 5], 'loginRadiusChallenge: state expected'],
];

test('every method rejects bad arguments with its exact TypeError', () => {
  const c = new GatewayClient({ logLevel: 3 });
  for (const [method, args, message] of CASES) {
    assert.throws(() => c[method](...args), typeError(message), `${method}(${JSON.stringify(args)})`);
  }
  // A GatewayClient is no RADIUS state either.
  assert.throws(() => c.loginRadiusChallenge(c, 'a'), typeError('loginRadiusChallenge: state expected'));
});

test('failed connectGateways calls open no reselect channel', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  for (const [method, args] of CASES) {
    if (method === 'connectGateways') assert.throws(() => c.connectGateways(...args), TypeError);
  }
  // Not refused with "another connect in progress": nothing was left open.
  await c.connectGateways({ gateways: [], onReselect: fn });
  await c.disconnectGateways();
});

test('accepted argument forms reach the engine', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  // Missing, null and undefined names reach the engine as "" (not connected: 109).
  for (const args of [[], [null], [undefined], ['gw1'], [undefined, 5]]) {
    assert.throws(() => c.lockGateway(...args), (e) => e instanceof GatewayClientError && e.code === 109, JSON.stringify(args));
    assert.throws(() => c.setToken(...args), (e) => e instanceof GatewayClientError && e.code === 109, JSON.stringify(args));
  }
  // Password forms accepted: missing, null, undefined, a string (109 before connect).
  for (const args of [['u'], ['u', null], ['u', undefined], ['u', 'p'], ['', '']]) {
    await assert.rejects(c.loginRadius(...args), (e) => e instanceof GatewayClientError && e.code === 109 &&
      e.message === 'gateway not connected', JSON.stringify(args));
  }
  // Any string port proceeds to the engine, which refuses an unknown service
  // name (resolved locally, nothing leaves the host).
  await assert.rejects(c.startProxy({ localHost: '127.0.0.1', localPort: 'no-such-port' }),
    (e) => e instanceof GatewayClientError && e.code === 101 && e.message.startsWith('gatway client error code 1: '));
  assert.equal(c.getStatus().proxyRunning, false);
});
