'use strict';
// loginRadius and loginRadiusChallenge against gateway emulators: result
// objects, the RadiusLoginState carried through a challenge chain, engine
// errors and the busy rule.

const test = require('node:test');
const assert = require('node:assert/strict');

const { GatewayClient, GatewayClientError, RadiusLoginState } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const certs = sharedCerts();

function gwError(code, message) {
  return (e) => {
    assert.ok(e instanceof GatewayClientError, `expected a GatewayClientError, got ${e}`);
    assert.equal(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else if (message !== undefined) assert.equal(e.message, message);
    return true;
  };
}

function typeError(message) {
  return (e) => e instanceof TypeError && e.message === message;
}

const b64 = (s) => Buffer.from(s).toString('base64');
const radiusRequests = (gw, type) => gw.requests.filter((r) => r.type === type).map((r) => r.body);
const LOGIN = 3;
const CHALLENGE = 4;

let gw1;
let gw2;
let client; // connected to gw1 only
let client2; // connected to gw2 only

function connect(c, gateways) {
  return c.connectGateways({ gateways, caCert: certs.caPem, pingTimeoutMs: 500, reselectIntervalMs: 60000, onReselect: () => {} });
}

function script(gw, radius) {
  gw.setScript({ status: { radiusSettings: {} }, radius });
  gw.resetRecords();
}

test.before(async () => {
  gw1 = new GatewayEmulator({ name: 'gw1', certs });
  gw2 = new GatewayEmulator({ name: 'gw2', certs });
  await Promise.all([gw1.start(), gw2.start()]);
  client = new GatewayClient({ logLevel: 3 });
  client2 = new GatewayClient({ logLevel: 3 });
  await connect(client, [{ name: 'gw1', address: gw1.address }]);
  await connect(client2, [{ name: 'gw2', address: gw2.address }]);
});

test.after(async () => {
  await Promise.all([client.disconnectGateways(), client2.disconnectGateways()]);
  await Promise.all([gw1.stop(), gw2.stop()]);
});

test('loginRadius before connectGateways rejects with 109', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  await assert.rejects(c.loginRadius('alice', 'pw'), gwError(109, 'gateway not connected'));
});

test('a challenge chain keeps one RadiusLoginState object', async () => {
  script(gw1, {
    login: [{ body: { type: 3, server_reply: 'Enter code', radius_server_id: 'srv-1', state: b64('state-1') } }],
    challenge: [
      { body: { type: 3, server_reply: 'Again', radius_server_id: 'srv-2', state: b64('state-2') } },
      { body: { type: 1, token: 'tok-9' } },
    ],
  });
  const r1 = await client.loginRadius('alice', 'secret');
  assert.deepEqual(Object.keys(r1), ['resultType', 'radiusReplyMessage', 'radiusLoginCtx']);
  assert.equal(r1.resultType, 3);
  assert.equal(r1.radiusReplyMessage, 'Enter code');
  const ctx = r1.radiusLoginCtx;
  assert.ok(ctx instanceof RadiusLoginState);
  assert.equal(ctx.gatewayName, 'gw1');
  assert.equal(ctx.login, 'alice');
  assert.deepEqual(radiusRequests(gw1, LOGIN), [{ login: 'alice', pass: 'secret' }]);

  const r2 = await client.loginRadiusChallenge(ctx, '123456');
  assert.equal(r2.resultType, 3);
  assert.equal(r2.radiusReplyMessage, 'Again');
  assert.equal(r2.radiusLoginCtx, ctx, 'the same object comes back');
  assert.deepEqual([ctx.gatewayName, ctx.login], ['gw1', 'alice']);

  const r3 = await client.loginRadiusChallenge(ctx, '654321');
  assert.deepEqual(r3, { resultType: 1, token: 'tok-9' });

  // Each answer carried the server id and state of the answer before it.
  assert.deepEqual(radiusRequests(gw1, CHALLENGE), [
    { radius_server_id: 'srv-1', login: 'alice', challenge: '123456', state: b64('state-1') },
    { radius_server_id: 'srv-2', login: 'alice', challenge: '654321', state: b64('state-2') },
  ]);
  // The token is not applied by the binding; the application sets it.
  assert.equal(client.setToken(r3.token), undefined);
});

test('result objects of accept, reject and error', async () => {
  const cases = [
    [{ type: 1, token: 'tok-1' }, { resultType: 1, token: 'tok-1' }],
    [{ type: 2, server_reply: 'denied' }, { resultType: 2, message: 'denied' }],
    [{ type: 2 }, { resultType: 2 }],
    [{ type: 0, error_msg: 'backend down' }, { resultType: 0, message: 'backend down' }],
    [{ type: 0 }, { resultType: 0, message: 'gw-conn: unknown error' }],
    // A challenge without server reply has no radiusReplyMessage.
    [{ type: 3, radius_server_id: 's' }, null],
  ];
  for (const [body, expected] of cases) {
    script(gw1, { login: [{ body }] });
    const r = await client.loginRadius('bob', 'pw');
    if (expected) {
      assert.deepEqual(r, expected, JSON.stringify(body));
    } else {
      assert.deepEqual(Object.keys(r), ['resultType', 'radiusLoginCtx']);
      assert.ok(r.radiusLoginCtx instanceof RadiusLoginState);
    }
  }
});

test('password forms: missing and null send an empty password', async () => {
  script(gw1, { login: [{ body: { type: 1, token: 't' } }] });
  await client.loginRadius('carol');
  await client.loginRadius('carol', null);
  await client.loginRadius('carol', undefined);
  await client.loginRadius('dave', 'p w');
  assert.deepEqual(radiusRequests(gw1, LOGIN), [
    { login: 'carol', pass: '' },
    { login: 'carol', pass: '' },
    { login: 'carol', pass: '' },
    { login: 'dave', pass: 'p w' },
  ]);
});

test('failed exchanges reject with 120', async () => {
  const cases = [
    [{ mode: 'close' }, /^gatway client error code 20: /],
    [{ error: 'radius backend failure' }, /radius backend failure/],
    [{ body: { type: 1 } }, /radius result accept, but gateway didn't provide token/],
    [{ body: { type: 7 } }, /gw-conn: unknown radius login result \(7\)/],
  ];
  for (const [answer, message] of cases) {
    script(gw1, { login: [answer] });
    await assert.rejects(client.loginRadius('erin', 'pw'), gwError(120, message), JSON.stringify(answer));
  }
});

async function challengeState(gw, c) {
  script(gw, {
    login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 'srv', state: b64('s') } }],
    challenge: [{ body: { type: 1, token: 'tok' } }],
  });
  const r = await c.loginRadius('frank', 'pw');
  assert.equal(r.resultType, 3);
  return r.radiusLoginCtx;
}

test('a failed answer leaves the state usable', async () => {
  const ctx = await challengeState(gw1, client);
  gw1.setScript({
    status: { radiusSettings: {} },
    radius: { challenge: [{ mode: 'close' }, { body: { type: 1, token: 'after-retry' } }] },
  });
  await assert.rejects(client.loginRadiusChallenge(ctx, '1'), gwError(120));
  assert.deepEqual([ctx.gatewayName, ctx.login], ['gw1', 'frank']);
  assert.deepEqual(await client.loginRadiusChallenge(ctx, '2'), { resultType: 1, token: 'after-retry' });
  assert.throws(() => client.loginRadiusChallenge(ctx, 5), typeError('loginRadiusChallenge: challenge expect to be string'));
  assert.throws(() => client.loginRadiusChallenge(ctx), typeError('loginRadiusChallenge: expected state and challenge'));
});

test('a state is busy while its answer is pending', async () => {
  const ctx = await challengeState(gw1, client);
  gw1.setScript({ status: { radiusSettings: {} }, radius: { challenge: [{ body: { type: 3, server_reply: 'more', radius_server_id: 'srv-b' }, delayMs: 200 }] } });
  gw1.resetRecords();
  const pending = client.loginRadiusChallenge(ctx, 'first');
  assert.throws(() => client.loginRadiusChallenge(ctx, 'second'),
    typeError('loginRadiusChallenge: state is busy with another challenge'));
  // Also from another client: the record is the same.
  assert.throws(() => client2.loginRadiusChallenge(ctx, 'second'),
    typeError('loginRadiusChallenge: state is busy with another challenge'));
  // The getters stay readable meanwhile.
  assert.deepEqual([ctx.gatewayName, ctx.login], ['gw1', 'frank']);
  const r = await pending;
  assert.equal(r.radiusLoginCtx, ctx);
  // Free again once settled; only one answer reached the gateway.
  assert.deepEqual(radiusRequests(gw1, CHALLENGE).map((b) => b.challenge), ['first']);
  const again = await client.loginRadiusChallenge(ctx, 'third');
  assert.equal(again.radiusLoginCtx, ctx);
});

test('a state meant for another gateway is refused before anything is sent', async () => {
  const ctx = await challengeState(gw1, client);
  gw2.resetRecords();
  await assert.rejects(client2.loginRadiusChallenge(ctx, '1'), gwError(120, /radius challenge due to invalid state/));
  assert.equal(radiusRequests(gw2, CHALLENGE).length, 0);
  // Still fine at its own gateway.
  assert.deepEqual(await client.loginRadiusChallenge(ctx, '1'), { resultType: 1, token: 'tok' });
});

test('after lockGateway logins go to the locked gateway', async () => {
  const c = new GatewayClient({ logLevel: 3 });
  script(gw1, { login: [{ body: { type: 1, token: 'from-gw1' } }] });
  script(gw2, { login: [{ body: { type: 1, token: 'from-gw2' } }] });
  await connect(c, [{ name: 'gw1', address: gw1.address }, { name: 'gw2', address: gw2.address }]);
  try {
    const active = c.getStatus().activeGatewayName;
    const other = active === 'gw1' ? 'gw2' : 'gw1';
    c.lockGateway(other);
    assert.deepEqual(await c.loginRadius('gina', 'pw'), { resultType: 1, token: `from-${other}` });
  } finally {
    await c.disconnectGateways();
  }
});
