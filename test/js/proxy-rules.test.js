'use strict';
// The proxy's bypass and block lists end to end: which destinations go
// straight out, which through the gateway and which are refused, seen from
// the emulator's connect requests and from what SOCKS5 and HTTP clients get.
// The pattern syntax itself is covered by the engine's own table test; here
// the point is that options and setProxyRules reach the router, that both
// front ends hand it the destination as the client gave it, and when a
// change takes effect.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');

const { GatewayClient } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { exchange } = socks;
const { startProxyOnFreePort } = require('./helpers/ports');

const certs = sharedCerts();
const LISTEN = { localHost: '127.0.0.1', allowDirect: false, http: true };
const FORBIDDEN = 'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';
// Reply 2 (not allowed by the rule set) with an empty bound address, IPv4
// or IPv6 as the request's.
const SOCKS_BLOCKED = /^05020001(00){6}$|^05020004(00){18}$/;
const ESTABLISHED = 'HTTP/1.1 200 Connection established\r\n\r\n';

const startProxy = (client, extra = {}, after = () => {}) => startProxyOnFreePort(client, { ...LISTEN, ...extra }, after);

function echoServer(host) {
  const server = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  return new Promise((resolve) => server.listen(0, host, () => resolve({ server, port: server.address().port })));
}

// A SOCKS5 CONNECT with the host sent as a name (address type 3), whatever
// it looks like, followed by `data`.
function socksByName(host, dstPort, data = '') {
  const name = Buffer.from(host);
  const p = Buffer.alloc(2);
  p.writeUInt16BE(dstPort);
  return Buffer.concat([Buffer.from([5, 1, 0, 5, 1, 0, 3, name.length]), name, p, Buffer.from(data)]);
}

// Echoes one message over an open relay and ends it.
async function echoes(sock, text) {
  const all = socks.readAll(sock, 20000);
  sock.end(text);
  assert.equal((await all).toString(), text);
  sock.destroy();
}

test('bypass and block lists', async (t) => {
  const echo = await echoServer('127.0.0.1');
  const echo6 = await echoServer('::1');
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  const client = new GatewayClient({ logLevel: 4 });
  t.after(async () => {
    await client.disconnectGateways().catch(() => {});
    await client.stopProxy();
    await gw.stop();
    echo.server.close();
    echo6.server.close();
  });

  await t.test('bad lists are TypeErrors, thrown at once, and start nothing', () => {
    const rows = [
      ['bypass', 'localhost', "value 'bypass' expect to be array"],
      ['block', { 0: 'localhost', length: 1 }, "value 'block' expect to be array"],
      ['bypass', ['localhost', 7], "value 'bypass' expect to be array of strings"],
      ['block', [null], "value 'block' expect to be array of strings"],
      ...['', 'a b', '*.', '10.0.0.0/33', 'fd00::/129', '10.1.0.0/8'].map((p) =>
        ['block', ['localhost', p], `value 'block' has a bad pattern '${p}'`]),
      ['bypass', ['300.1.2.3'], "value 'bypass' has a bad pattern '300.1.2.3'"],
    ];
    for (const [key, value, message] of rows) {
      const is = (e) => e instanceof TypeError && e.message === message;
      const what = `${key}: ${JSON.stringify(value)}`;
      assert.throws(() => client.startProxy({ ...LISTEN, localPort: '0', [key]: value }), is, what);
      assert.throws(() => client.setProxyRules({ [key]: value }), is, what);
    }
    for (const bad of [[], ['rules'], [null], [7]]) {
      assert.throws(() => client.setProxyRules(...bad),
        (e) => e instanceof TypeError && e.message === 'expected object', JSON.stringify(bad));
    }
    assert.equal(client.getStatus().proxyRunning, false);
  });

  await client.connectGateways({
    gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
    reselectIntervalMs: 60000, onReselect: () => {},
  });
  assert.equal(client.getStatus().activeGatewayName, 'gw');
  let port = await startProxy(client);

  // How one destination was routed, by each front end: 'tunnel' (the
  // gateway got a connect request for it), 'direct' (it did not, and the
  // echo came back all the same) or 'blocked' (reply 2, 403, no request).
  const connects = () => gw.requests.filter((r) => r.type === 0);
  async function route(host) {
    const dstPort = host === '::1' ? echo6.port : echo.port;
    const literal = net.isIPv6(host) ? `[${host}]` : host;
    const verdict = (what, blocked, sent) => {
      if (blocked) {
        assert.deepEqual(sent, [], what);
        return 'blocked';
      }
      if (sent.length === 0) return 'direct';
      assert.deepEqual(sent, [host], what);
      return 'tunnel';
    };

    let before = connects().length;
    const got = (await exchange(port, `CONNECT ${literal}:${dstPort} HTTP/1.1\r\n\r\nping`)).toString();
    let sent = connects().slice(before).map((r) => r.body.dst_addr);
    const what = `HTTP ${host}: ${JSON.stringify(got)}`;
    if (got !== FORBIDDEN) assert.equal(got, `${ESTABLISHED}ping`, what);
    const http = verdict(what, got === FORBIDDEN, sent);

    before = connects().length;
    const { reply, socket } = await socks.connect(port, host, dstPort);
    sent = connects().slice(before).map((r) => r.body.dst_addr);
    if (reply[1] === 0) await echoes(socket, 'ping');
    else socket.destroy();
    const hex = reply.toString('hex');
    if (reply[1] !== 0) assert.match(hex, SOCKS_BLOCKED, `SOCKS5 ${host}`);
    return { http, socks: verdict(`SOCKS5 ${host}: ${hex}`, reply[1] !== 0, sent) };
  }
  const both = (v) => ({ http: v, socks: v });

  await t.test('which destinations go straight out, through the gateway, or are refused', async () => {
    // allowDirect is false and a gateway is in use, so anything that goes
    // straight out does so because of the bypass list.
    const cases = [
      [{}, '127.0.0.1', 'tunnel'],
      [{}, 'localhost', 'tunnel'],
      [{ bypass: ['127.0.0.0/8'] }, '127.0.0.1', 'direct'],
      [{ bypass: ['10.0.0.0/8', '127.0.0.1'] }, '127.0.0.1', 'direct'],
      [{ bypass: ['::1'] }, '::1', 'direct'],
      [{ bypass: ['localhost'] }, 'localhost', 'direct'],
      [{ bypass: ['LocalHost.'] }, 'localhost', 'direct'],
      [{ bypass: ['.localhost'] }, 'localhost', 'direct'],
      // An address pattern never matches a name, nor a name pattern an address.
      [{ bypass: ['127.0.0.0/8', '::1'] }, 'localhost', 'tunnel'],
      [{ bypass: ['localhost'] }, '127.0.0.1', 'tunnel'],
      [{ bypass: ['*.localhost'] }, 'localhost', 'tunnel'],
      [{ block: ['127.0.0.1'] }, '127.0.0.1', 'blocked'],
      [{ block: ['::/0'] }, '::1', 'blocked'],
      [{ block: ['localhost'] }, 'localhost', 'blocked'],
      [{ block: ['127.0.0.1'] }, 'localhost', 'tunnel'],
      // Block wins over bypass.
      [{ bypass: ['127.0.0.0/8'], block: ['127.0.0.1'] }, '127.0.0.1', 'blocked'],
      [{ bypass: ['.localhost'], block: ['localhost'] }, 'localhost', 'blocked'],
    ];
    for (const [rules, host, expected] of cases) {
      client.setProxyRules(rules);
      assert.deepEqual(await route(host), both(expected), `${JSON.stringify(rules)} ${host}`);
    }
  });

  await t.test('destinations spelled otherwise, refused without a dial', async () => {
    // Nothing may be dialed here: the gateway refuses every connect without
    // dialing, so a name that slips past the block list costs no DNS query.
    gw.setScript({ connect: { mode: 'connect_error' } });
    try {
      const cases = [
        [['localhost'], 'LOCALHOST.', true],
        [['*.example.com'], 'a.b.example.com', true],
        [['*.example.com'], 'example.com', false],
        [['.example.com'], 'example.com', true],
        // An address sent as a name is still that address to the dialer.
        [['127.0.0.1'], '127.0.0.1', true],
        [['127.0.0.0/8'], '2130706433', true],
      ];
      for (const [block, host, blocked] of cases) {
        client.setProxyRules({ block });
        const before = connects().length;
        const got = await exchange(port, socksByName(host, echo.port));
        const sent = connects().slice(before).map((r) => r.body.dst_addr);
        const what = `block ${block} ${host}: ${got.toString('hex')}`;
        if (blocked) {
          assert.match(got.toString('hex'), /^050005020001(00){6}$/, what);
          assert.deepEqual(sent, [], what);
        } else {
          assert.notEqual(got[3], 2, what);
          assert.deepEqual(sent, [host], what);
        }
        const http = await exchange(port, `CONNECT ${host}:${echo.port} HTTP/1.1\r\n\r\n`);
        assert.equal(http.toString() === FORBIDDEN, blocked, `HTTP ${what}: ${http}`);
      }
    } finally {
      gw.setScript({});
    }
  });

  await t.test('new rules apply to the next connection; open relays keep going', async () => {
    client.setProxyRules({ bypass: ['127.0.0.1'] });
    const direct = await socks.connect(port, '127.0.0.1', echo.port);
    assert.equal(direct.reply[1], 0);
    const before = connects().length;
    const tunneled = await socks.connect(port, 'localhost', echo.port);
    assert.equal(tunneled.reply[1], 0);
    assert.equal(connects().length, before + 1);

    client.setProxyRules({ block: ['127.0.0.1', 'localhost'] });
    assert.deepEqual(await route('127.0.0.1'), both('blocked'));
    assert.deepEqual(await route('localhost'), both('blocked'));
    await echoes(direct.socket, 'still direct');
    await echoes(tunneled.socket, 'still tunneled');

    // A refused change leaves the lists as they were, not half replaced.
    assert.throws(() => client.setProxyRules({ bypass: ['127.0.0.0/8'], block: ['bad pattern'] }), TypeError);
    assert.deepEqual(await route('127.0.0.1'), both('blocked'));
    // An absent list is empty.
    client.setProxyRules({ bypass: ['127.0.0.1'] });
    assert.deepEqual(await route('localhost'), both('tunnel'));
    client.setProxyRules({});
    assert.deepEqual(await route('127.0.0.1'), both('tunnel'));
  });

  await t.test('each start takes the lists of its own options', async () => {
    client.setProxyRules({ block: ['127.0.0.1'] });
    await client.stopProxy();
    // Lists set while no proxy runs do not outlive the next start either.
    client.setProxyRules({ block: ['127.0.0.1'] });
    port = await startProxy(client);
    assert.deepEqual(await route('127.0.0.1'), both('tunnel'));
    await client.stopProxy();

    port = await startProxy(client, { bypass: ['127.0.0.1'], block: ['localhost'] });
    assert.deepEqual(await route('127.0.0.1'), both('direct'));
    assert.deepEqual(await route('localhost'), both('blocked'));
    await client.stopProxy();

    // A change made while the start is under way comes after it.
    port = await startProxy(client, { block: ['127.0.0.1'] },
      () => client.setProxyRules({ bypass: ['127.0.0.1'] }));
    assert.deepEqual(await route('127.0.0.1'), both('direct'));
  });
});
