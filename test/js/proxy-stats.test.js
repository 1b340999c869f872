'use strict';
// The proxy's counts and live connections: exact byte counts against known
// transfers on each kind of relay (a tunnel inside TLS, a tunnel after
// "stop_tls", straight out), with the bytes a client sends behind its
// request included; the list of live connections and closing one by id;
// refusals and failed tunnels; and what is reported while no proxy runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');

const { GatewayClient } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { startProxyOnFreePort } = require('./helpers/ports');

const certs = sharedCerts();
const MiB = 1024 * 1024;

const startProxy = (client, extra = {}) => startProxyOnFreePort(client, { http: true, ...extra });

function echoServer() {
  const server = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port })));
}

// Polls `probe` until it returns a truthy value (bounded).
async function until(probe, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// SOCKS5 greeting and CONNECT to 127.0.0.1:port in one write, with `early`
// right behind them: the proxy reads it with the request.
function socksRequest(dstPort, early) {
  const p = Buffer.alloc(2);
  p.writeUInt16BE(dstPort);
  return Buffer.concat([Buffer.from([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]), p, early]);
}

// Sends `data` through the proxy to the echo (its first `earlyLen` bytes
// with the request) and checks that exactly the same comes back. `during`
// runs once the first echoed bytes are back, while the relay is live.
async function echoThrough(proxyPort, echoPort, data, earlyLen, during = () => {}) {
  const sock = net.connect({ host: '127.0.0.1', port: proxyPort, allowHalfOpen: true });
  await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
  sock.pause();
  sock.write(socksRequest(echoPort, data.subarray(0, earlyLen)));
  const replies = await socks.readExactly(sock, 12);
  assert.equal(replies.subarray(0, 4).toString('hex'), '05000500', 'method and success');
  const back = crypto.createHash('sha256');
  let got = 0;
  let live = null;
  const done = new Promise((resolve, reject) => {
    sock.on('data', (c) => {
      back.update(c);
      got += c.length;
      if (!live) live = Promise.resolve().then(during);
    });
    sock.once('end', resolve);
    sock.once('error', reject);
  });
  sock.resume();
  sock.end(data.subarray(earlyLen));
  await done;
  await live;
  sock.destroy();
  assert.equal(got, data.length);
  assert.equal(back.digest('hex'), crypto.createHash('sha256').update(data).digest('hex'));
}

test('proxy counts and live connections', async (t) => {
  const echo = await echoServer();
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  const client = new GatewayClient({ logLevel: 4 });
  t.after(async () => {
    await client.disconnectGateways().catch(() => {});
    await client.stopProxy();
    await gw.stop();
    echo.server.close();
  });

  await t.test('nothing while no proxy runs', () => {
    assert.equal(client.getProxyStats(), null);
    assert.deepEqual(client.getConnections(), []);
    assert.equal(client.closeConnection(1), false);
    for (const bad of [undefined, -1, 1.5, '1', NaN, 2 ** 53]) {
      assert.throws(() => client.closeConnection(bad),
        (e) => e instanceof TypeError && e.message === "value 'id' expect to be a connection id", String(bad));
    }
  });

  await client.connectGateways({
    gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
    reselectIntervalMs: 60000, onReselect: () => {},
  });
  const port = await startProxy(client);
  assert.deepEqual(client.getProxyStats(), {
    active: 0, total: 0, refused: 0, bytesUp: 0, bytesDown: 0,
    direct: { connections: 0, bytesUp: 0, bytesDown: 0 }, gateways: {},
  });

  await t.test('bytes exact on each kind of relay, live and finished', async () => {
    const data = crypto.randomBytes(64 * MiB);
    const rows = [
      ['inside TLS', () => gw.setScript({}), 'tunnel', 'gw'],
      ['after "stop_tls"', () => gw.setScript({ connect: { stopTls: true } }), 'tunnel', 'gw'],
      ['straight out', () => client.setProxyRules({ bypass: ['127.0.0.1'] }), 'direct', null],
    ];
    let sent = 0;
    for (const [what, setUp, route, gateway] of rows) {
      setUp();
      await echoThrough(port, echo.port, data, 1000, () => {
        const [c, ...more] = client.getConnections();
        assert.deepEqual(more, [], what);
        assert.equal(c.frontEnd, 'socks5');
        assert.equal(c.destination, `127.0.0.1:${echo.port}`);
        assert.equal(c.route, route, what);
        assert.equal(c.gateway, gateway, what);
        assert.match(c.client, /^127\.0\.0\.1:\d+$/);
        assert.ok(c.startedAt instanceof Date && Math.abs(Date.now() - c.startedAt) < 60000);
        // The first echoed bytes were written, and counted as they were,
        // but the count may trail the client's read by a moment.
        assert.ok(c.bytesUp >= 1000 && c.bytesUp <= data.length, `${what}: live bytesUp ${c.bytesUp}`);
        assert.ok(c.bytesDown <= data.length, what);
        assert.equal(client.getProxyStats().active, 1);
      });
      sent += data.length;
      // The relay leaves the set, and its bytes move to the totals, once
      // both of its sides have closed.
      await until(() => client.getProxyStats().active === 0, `${what} to end`);
      const s = client.getProxyStats();
      assert.equal(s.bytesUp, sent, what);
      assert.equal(s.bytesDown, sent, what);
    }
    assert.deepEqual(client.getProxyStats(), {
      active: 0, total: 3, refused: 0, bytesUp: 3 * data.length, bytesDown: 3 * data.length,
      direct: { connections: 1, bytesUp: data.length, bytesDown: data.length },
      gateways: { gw: { tunnels: 2, failed: 0, bytesUp: 2 * data.length, bytesDown: 2 * data.length } },
    });
    client.setProxyRules({});
    gw.setScript({});
  });

  await t.test('a live connection is listed, closed by its id, and gone', async () => {
    const before = client.getProxyStats();
    const a = await socks.connect(port, '127.0.0.1', echo.port);
    const b = net.connect({ host: '127.0.0.1', port });
    await new Promise((r) => b.once('connect', r));
    b.write(`CONNECT 127.0.0.1:${echo.port} HTTP/1.1\r\n\r\n`);
    const list = await until(() => { const l = client.getConnections(); return l.length === 2 && l; }, 'two relays');
    assert.deepEqual(list.map((c) => [c.frontEnd, c.route, c.gateway]),
      [['socks5', 'tunnel', 'gw'], ['http-connect', 'tunnel', 'gw']]);
    assert.ok(list[0].id < list[1].id, 'oldest first');
    // Half-open allowed: the proxy's close shows as the end of its stream.
    const closed = new Promise((r) => a.socket.once('end', r));
    a.socket.resume();
    assert.equal(client.closeConnection(list[0].id), true);
    await closed;
    await until(() => client.getConnections().length === 1, 'the closed one to leave');
    assert.equal(client.getConnections()[0].id, list[1].id);
    assert.equal(client.closeConnection(list[0].id), false);
    a.socket.destroy();
    b.destroy();
    await until(() => client.getProxyStats().active === 0, 'the other to end');
    assert.equal(client.getProxyStats().gateways.gw.tunnels, before.gateways.gw.tunnels + 2);
  });

  await t.test('refusals and failed tunnels are counted, not relayed', async () => {
    const before = client.getProxyStats();
    client.setProxyRules({ block: ['127.0.0.2'] });
    const blocked = await socks.connect(port, '127.0.0.2', echo.port);
    assert.equal(blocked.reply[1], 2);
    blocked.socket.destroy();
    client.setProxyRules({});
    gw.setScript({ connect: { mode: 'connect_error' } });
    const failed = await socks.connect(port, '127.0.0.1', echo.port);
    assert.notEqual(failed.reply[1], 0);
    failed.socket.destroy();
    gw.setScript({});
    const s = await until(() => { const x = client.getProxyStats(); return x.refused === before.refused + 2 && x; }, 'refusals');
    assert.equal(s.total, before.total);
    assert.equal(s.gateways.gw.failed, before.gateways.gw.failed + 1);
    assert.equal(s.gateways.gw.tunnels, before.gateways.gw.tunnels);
  });

  await t.test('a new start counts from zero; a stop reports nothing', async () => {
    await client.stopProxy();
    assert.equal(client.getProxyStats(), null);
    await startProxy(client);
    const s = client.getProxyStats();
    assert.equal(s.total, 0);
    assert.deepEqual(s.gateways, {});
  });
});
