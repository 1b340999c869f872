'use strict';
// testGateways, connectGateways with its onReselect events, disconnect,
// lockGateway and setToken against gateway emulators on loopback.

const test = require('node:test');
const assert = require('node:assert/strict');

const { GatewayClient, GatewayClientError } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const certs = sharedCerts();
const RADIUS = { label_user: 'User', label_password: 'Pass', realm_prefix: '', realm_suffix: '@corp' };

function gwError(code, message) {
  return (e) => {
    assert.ok(e instanceof GatewayClientError, `expected a GatewayClientError, got ${e}`);
    assert.equal(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else if (message !== undefined) assert.equal(e.message, message);
    return true;
  };
}

async function waitFor(what, predicate, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
const sorted = (list) => [...list].sort(byName);

let gw1;
let gw2;
let silent;

test.before(async () => {
  gw1 = new GatewayEmulator({ name: 'gw1', certs, script: { status: { radiusSettings: RADIUS } } });
  // Slower than gw1 by far more than the threshold, so gw1 is always chosen first.
  gw2 = new GatewayEmulator({ name: 'gw2', certs, script: { status: { delayMs: 80 } } });
  silent = new GatewayEmulator({ name: 'silent', certs, script: { status: { mode: 'silent' } } });
  await Promise.all([gw1.start(), gw2.start(), silent.start()]);
});

test.after(async () => {
  await Promise.all([gw1.stop(), gw2.stop(), silent.stop()]);
});

test('testGateways reports every gateway', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  const result = await c.testGateways({
    gateways: [
      { name: 'gw1', address: gw1.address },
      { address: gw2.address },
      { name: '', address: silent.address },
    ],
    caCert: certs.caPem,
    pingTimeoutMs: 400,
  });
  assert.ok(Array.isArray(result));
  assert.equal(result.length, 3);
  const find = (address) => result.find((s) => s.address === address);
  const [first, second, third] = [find(gw2.address), find(silent.address), find(gw1.address)];
  assert.deepEqual(Object.keys(first), ['name', 'address', 'connectionStatus', 'pingMs', 'radiusInfo', 'reason']);
  assert.equal(first.name, 'gateway://' + gw2.address);
  assert.equal(first.connectionStatus, 'ok');
  assert.ok(first.pingMs >= 80, `pingMs ${first.pingMs}`);
  assert.equal(first.radiusInfo, null);

  const { reason, ...rest } = second;
  assert.deepEqual(rest, {
    name: 'gateway://' + silent.address,
    address: silent.address,
    connectionStatus: 'unavailable',
    pingMs: -1,
    radiusInfo: null,
  });
  assert.match(reason, /i\/o timeout$/);

  assert.equal(third.name, 'gw1');
  assert.equal(third.address, gw1.address);
  assert.equal(third.connectionStatus, 'ok');
  assert.ok(third.pingMs >= 0 && third.pingMs < 400);
  assert.deepEqual(third.radiusInfo, { labelUser: 'User', labelPass: 'Pass', realmPrefix: '', realmSuffix: '@corp' });
  assert.deepEqual(Object.keys(third.radiusInfo), ['labelUser', 'labelPass', 'realmPrefix', 'realmSuffix']);

  // Testing does not connect the client.
  assert.equal(c.getStatus().gatewaysStatus, null);
});

test('testGateways: empty list, concurrent calls and engine errors', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  assert.deepEqual(await c.testGateways({ gateways: [] }), []);

  // Two calls at once on one client run independently.
  const [a, b] = await Promise.all([
    c.testGateways({ gateways: [{ name: 'a', address: gw1.address }], caCert: certs.caPem }),
    c.testGateways({ gateways: [{ name: 'b', address: gw2.address }], caCert: certs.caPem }),
  ]);
  assert.deepEqual([a.length, a[0].name, a[0].connectionStatus], [1, 'a', 'ok']);
  assert.deepEqual([b.length, b[0].name, b[0].connectionStatus], [1, 'b', 'ok']);

  // A gateway signed by another CA does not verify: its ping fails.
  const [other] = await c.testGateways({ gateways: [{ name: 'x', address: gw1.address }], caCert: certs.otherCaPem });
  assert.equal(other.connectionStatus, 'unavailable');

  await assert.rejects(c.testGateways({ gateways: [{ name: 'd', address: gw1.address }, { name: 'd', address: gw2.address }] }),
    gwError(101, "gatway client error code 1: bad gateway name 'd'"));
  await assert.rejects(c.testGateways({ gateways: [{ name: 'x', address: gw1.address }], caCert: 'not a certificate' }),
    gwError(111, 'invalid tls certificates: failed to parse CA Certificate'));
});

test('connectGateways reports each reselection to onReselect', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  const other = new GatewayClient({ logLevel: 3 });
  const events = [];
  const p = c.connectGateways({
    gateways: [{ name: 'gw1', address: gw1.address }, { name: 'gw2', address: gw2.address }],
    caCert: certs.caPem,
    pingTimeoutMs: 300,
    reselectIntervalMs: 100,
    pingThreasholdMs: 20,
    onReselect: function (e) {
      assert.equal(this, undefined);
      events.push(e);
    },
  });
  assert.ok(p instanceof Promise);
  assert.equal(await p, undefined);
  try {
    const st = c.getStatus();
    assert.equal(st.directConn, false);
    assert.equal(st.activeGatewayName, 'gw1');
    assert.deepEqual(sorted(st.gatewaysStatus).map((s) => [s.name, s.connectionStatus]), [['gw1', 'ok'], ['gw2', 'ok']]);
    // The other client's engine client is untouched.
    assert.equal(other.getStatus().gatewaysStatus, null);

    await waitFor('two events', () => events.length >= 2);
    for (const e of events.slice(0, 2)) {
      assert.deepEqual(Object.keys(e), ['from', 'to', 'gatewaysStatus']);
      assert.deepEqual([e.from, e.to], ['gw1', 'gw1']);
      assert.deepEqual(sorted(e.gatewaysStatus).map((s) => s.name), ['gw1', 'gw2']);
      assert.deepEqual(Object.keys(e.gatewaysStatus[0]), ['name', 'address', 'connectionStatus', 'pingMs', 'radiusInfo', 'reason']);
    }

    // The active gateway stops answering: the selector moves to gw2.
    gw1.setScript({ status: { mode: 'silent' } });
    await waitFor('a switch to gw2', () => events.some((e) => e.to === 'gw2'));
    const i = events.findIndex((e) => e.to === 'gw2');
    assert.equal(events[i].from, 'gw1');
    const down = events[i].gatewaysStatus.find((s) => s.name === 'gw1');
    assert.deepEqual([down.connectionStatus, down.pingMs], ['unavailable', -1]);
    // Events arrive in the engine's order: nothing before the switch names gw2.
    assert.ok(events.slice(0, i).every((e) => e.from === 'gw1' && e.to === 'gw1'));
    await waitFor('an event after the switch', () => events.length > i + 1);
    assert.deepEqual([events[i + 1].from, events[i + 1].to], ['gw2', 'gw2']);
    assert.equal(c.getStatus().activeGatewayName, 'gw2');
  } finally {
    gw1.setScript({ status: { radiusSettings: RADIUS } });
    assert.equal(await c.disconnectGateways(), undefined);
  }
  // Events queued before the disconnect may still be delivered right after
  // it settled; then nothing more comes.
  await new Promise((r) => setTimeout(r, 50));
  const count = events.length;
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(events.length, count);
  assert.equal(c.getStatus().gatewaysStatus, null);
});

test('connectGateways with a silent gateway and with an empty list', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  await c.connectGateways({
    gateways: [{ name: 'gw1', address: gw1.address }, { name: 'silent', address: silent.address }],
    caCert: certs.caPem,
    pingTimeoutMs: 300,
    reselectIntervalMs: 60000,
    onReselect: () => {},
  });
  let st = c.getStatus();
  assert.deepEqual([st.directConn, st.activeGatewayName], [false, 'gw1']);
  const [ok, down] = sorted(st.gatewaysStatus);
  assert.deepEqual([ok.connectionStatus, ok.pingMs >= 0], ['ok', true]);
  assert.deepEqual([down.name, down.connectionStatus, down.pingMs], ['silent', 'unavailable', -1]);
  await c.disconnectGateways();

  await c.connectGateways({ gateways: [], onReselect: () => {} });
  st = c.getStatus();
  assert.deepEqual(st, {
    proxyRunning: false, proxyAddress: null, directConn: true, activeGatewayName: null, gatewaysStatus: [],
  });
  await c.disconnectGateways();
  assert.equal(c.getStatus().gatewaysStatus, null);
});

test('one connection at a time: refused while open, accepted after reject or disconnect', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  const opts = {
    gateways: [{ name: 'gw1', address: gw1.address }],
    caCert: certs.caPem,
    pingTimeoutMs: 300,
    reselectIntervalMs: 60000,
    onReselect: () => {},
  };
  const first = c.connectGateways(opts);
  // Refused synchronously, already before the first one settled.
  assert.throws(() => c.connectGateways(opts), (e) => e instanceof TypeError && e.message === 'another connect in progress');
  await first;
  assert.throws(() => c.connectGateways(opts), (e) => e instanceof TypeError && e.message === 'another connect in progress');
  // An option error wins over the open connection.
  assert.throws(() => c.connectGateways({ ...opts, onReselect: 5 }),
    (e) => e instanceof TypeError && e.message === "value 'onReselect' expect to be function");
  assert.throws(() => c.connectGateways({ ...opts, gateways: [{}] }),
    (e) => e instanceof TypeError && e.message === "field 'address' is requered");
  assert.equal(c.getStatus().activeGatewayName, 'gw1', 'the open connection is untouched');

  await c.disconnectGateways();
  // Accepted again after the disconnect.
  await c.connectGateways(opts);
  await c.disconnectGateways();

  // After a rejected connect the channel is closed too.
  await assert.rejects(c.connectGateways({ ...opts, caCert: 'garbage' }),
    gwError(111, 'invalid tls certificates: failed to parse CA Certificate'));
  await assert.rejects(c.connectGateways({ ...opts, gateways: [{ name: 'a', address: gw1.address }, { name: 'a', address: gw2.address }] }),
    gwError(101, "gatway client error code 1: bad gateway name 'a'"));
  assert.equal(c.getStatus().gatewaysStatus, null);
  await c.connectGateways(opts);
  assert.equal(c.getStatus().activeGatewayName, 'gw1');
  await c.disconnectGateways();
  // Disconnecting when not connected resolves as well, and changes nothing.
  assert.equal(await c.disconnectGateways(), undefined);
  await c.connectGateways(opts);
  await c.disconnectGateways();
});

test('lockGateway, unlockGateway and setToken need a connection and a configured name', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  assert.throws(() => c.lockGateway('gw1'), gwError(109, 'gateway not connected'));
  assert.throws(() => c.unlockGateway(), gwError(109, 'gateway not connected'));
  assert.throws(() => c.setToken('t'), gwError(109, 'gateway not connected'));

  await c.connectGateways({
    gateways: [{ name: 'gw1', address: gw1.address }, { name: 'gw2', address: gw2.address }],
    caCert: certs.caPem,
    pingTimeoutMs: 300,
    reselectIntervalMs: 60000,
    onReselect: () => {},
  });
  try {
    assert.equal(c.lockGateway('gw2'), undefined);
    assert.equal(c.unlockGateway(), undefined);
    assert.equal(c.unlockGateway(), undefined);
    assert.equal(c.lockGateway('gw2'), undefined);
    assert.equal(c.setToken('token-1'), undefined);
    assert.equal(c.setToken(), undefined);
    assert.throws(() => c.lockGateway('nope'), gwError(99, 'gateway-selector: invalid gateway name nope'));
    for (const args of [[], [''], [null], [undefined]]) {
      assert.throws(() => c.lockGateway(...args), gwError(99, 'gateway-selector: invalid gateway name '), JSON.stringify(args));
    }
  } finally {
    await c.disconnectGateways();
  }
  assert.throws(() => c.lockGateway('gw1'), gwError(109, 'gateway not connected'));
  assert.throws(() => c.unlockGateway(), gwError(109, 'gateway not connected'));
  assert.throws(() => c.setToken('t'), gwError(109, 'gateway not connected'));
});

test('a gateway that did not answer carries the reason in testGateways, getStatus and onReselect', async (t) => {
  const made = [];
  const emulator = async (name, opts) => {
    const g = new GatewayEmulator({ name, certs, ...opts });
    await g.start();
    made.push(g);
    return g;
  };
  t.after(() => Promise.all(made.map((g) => g.stop())));
  const cases = [
    ['ok', await emulator('ok', {}), null],
    ['silent', silent, /^read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i\/o timeout$/],
    ['other-ca', await emulator('other-ca', { cert: 'other-ca' }),
      'tls: certificate verify failed: unable to get local issuer certificate'],
    ['wrong-host', await emulator('wrong-host', { cert: 'wrong-host' }), 'tls: certificate verify failed: IP address mismatch'],
    ['error', await emulator('error', { script: { status: { mode: 'error', errorMessage: 'under maintenance' } } }),
      'under maintenance'],
    // An error answer without a text still says why.
    ['empty-error', await emulator('empty-error', { script: { status: { rawType: 3, rawBody: '{}' } } }),
      'gateway answered with an error and no message'],
    ['refused', { address: '127.0.0.1:1' }, 'dial tcp 127.0.0.1:1: connect: connection refused'],
  ];
  const gateways = cases.map(([name, g]) => ({ name, address: g.address }));
  const check = (statuses, where) => {
    for (const [name, , want] of cases) {
      const s = statuses.find((x) => x.name === name);
      assert.ok(s, `${where}: ${name} present`);
      if (want === null) assert.deepEqual([s.connectionStatus, s.reason], ['ok', null], `${where}: ${name}`);
      else {
        assert.equal(s.connectionStatus, 'unavailable', `${where}: ${name}`);
        if (want instanceof RegExp) assert.match(s.reason, want, `${where}: ${name}`);
        else assert.equal(s.reason, want, `${where}: ${name}`);
      }
    }
  };
  const c = new GatewayClient({ logLevel: 3 });
  check(await c.testGateways({ gateways, caCert: certs.caPem, pingTimeoutMs: 500 }), 'testGateways');

  const events = [];
  await c.connectGateways({
    gateways, caCert: certs.caPem, pingTimeoutMs: 500, reselectIntervalMs: 200, onReselect: (e) => events.push(e),
  });
  t.after(() => c.disconnectGateways());
  check(c.getStatus().gatewaysStatus, 'getStatus');
  await waitFor('a reselection', () => events.length > 0);
  check(events[0].gatewaysStatus, 'onReselect');
});
