'use strict';
// Destinations read as the kernel and the resolver read them, end to end:
// the unspecified address, which the kernel connects to this host, held by a
// block list on loopback in every spelling (and "*", which the resolver
// answers with the loopback addresses); and a number sent as a name,
// which a gateway on this host resolves to that address, refused by the
// self-check before a tunnel is asked for.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');

const { GatewayClient } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { exchange } = socks;

const FORBIDDEN = 'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';
const ESTABLISHED = 'HTTP/1.1 200 Connection established\r\n\r\n';
const SELF_LINE = 'socks5: connection to the proxy itself not allowed';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A proxy of `client` on 127.0.0.1 at a port the system chose; closing the
// client stops it.
async function proxy(client, opts) {
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0', http: true, ...opts });
  return Number(client.getStatus().proxyAddress.split(':').pop());
}

// An echo server on "::", which takes IPv4 too: whatever local address a
// form is connected to, it lands here. Counts the connections it got.
async function echoServer(t) {
  const server = net.createServer({ allowHalfOpen: true }, (c) => {
    server.accepted++;
    c.on('error', () => {});
    c.pipe(c);
  });
  server.accepted = 0;
  await new Promise((r) => server.listen(0, '::', r));
  t.after(() => server.close());
  return server;
}

const portBytes = (port) => Buffer.from([port >> 8, port & 0xff]);

// A SOCKS5 greeting and CONNECT in one write; `host` sent as a name
// (address type 3) when `byName`, else as its address type.
function socksBytes(host, port, byName) {
  let addr;
  if (byName) addr = Buffer.concat([Buffer.from([3, host.length]), Buffer.from(host)]);
  else if (net.isIPv4(host)) addr = Buffer.from([1, ...host.split('.').map(Number)]);
  else addr = Buffer.from([4, ...v6Bytes(host)]);
  return Buffer.concat([Buffer.from([5, 1, 0, 5, 1, 0]), addr, portBytes(port)]);
}

// The 16 bytes of the few IPv6 texts used here.
function v6Bytes(text) {
  const b = Buffer.alloc(16);
  const v4 = text.match(/^::ffff:(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  if (v4) {
    b[10] = 0xff;
    b[11] = 0xff;
    b.set(v4.slice(1).map(Number), 12);
  } else if (text === '::1') {
    b[15] = 1;
  } else {
    assert.equal(text, '::');
  }
  return b;
}

// [front end, host as sent, host as the log line shows it] for each way of
// naming the unspecified address.
const UNSPECIFIED = [
  ['socks', '0.0.0.0', '0.0.0.0'], ['socks', '::', '[::]'], ['socks', '::ffff:0.0.0.0', '0.0.0.0'],
  ['socks-name', '0', '0'], ['socks-name', '0.0.0.0', '0.0.0.0'], ['socks-name', '::', '[::]'],
  ['socks-name', '0x0', '0x0'], ['socks-name', '::ffff:0.0.0.0', '[::ffff:0.0.0.0]'],
  ['http', '0.0.0.0', '0.0.0.0'], ['http', '[::]', '[::]'], ['http', '0', '0'], ['http', '0x0', '0x0'],
  ['http', '00', '00'], ['http', '[::ffff:0.0.0.0]', '[::ffff:0.0.0.0]'], ['http', '0.0', '0.0'],
  // Not the unspecified address but as good: the resolver takes "*" for no
  // host, which it answers with the loopback addresses.
  ['socks-name', '*', '*'], ['http', '*', '*'],
];

function request(via, host, port, data = '') {
  if (via === 'http') return `CONNECT ${host}:${port} HTTP/1.1\r\n\r\n${data}`;
  return Buffer.concat([socksBytes(host, port, via === 'socks-name'), Buffer.from(data)]);
}

test('a block list on loopback holds the unspecified address in every spelling, on the direct route', async (t) => {
  const echo = await echoServer(t);
  const echoPort = echo.address().port;
  const lines = [];
  const client = new GatewayClient({ logLevel: 4, onLog: (level, message) => lines.push([level, message]) });
  t.after(() => client.close());

  // Without a list every form does reach the local echo: the kernel connects
  // the unspecified address to this host.
  let port = await proxy(client, {});
  for (const [via, host] of UNSPECIFIED) {
    const got = (await exchange(port, request(via, host, echoPort, 'ping'))).toString('latin1');
    const what = `${via} ${host}: ${JSON.stringify(got)}`;
    if (via === 'http') assert.equal(got, `${ESTABLISHED}ping`, what);
    else assert.equal(got.slice(0, 5), '\x05\x00\x05\x00\x00', what);
  }
  assert.equal(echo.accepted, UNSPECIFIED.length);
  await client.stopProxy();

  port = await proxy(client, { block: ['127.0.0.0/8', '::1', 'localhost'] });
  echo.accepted = 0;
  lines.length = 0;
  const failures = [];
  for (const [via, host] of UNSPECIFIED) {
    const got = await exchange(port, request(via, host, echoPort, 'ping'));
    const what = `${via} ${host}`;
    if (via === 'http') {
      if (got.toString() !== FORBIDDEN) failures.push(`${what}: ${JSON.stringify(got.toString())}`);
    } else if (!/^050005020001(00){6}$|^050005020004(00){18}$/.test(got.toString('hex'))) {
      // 05 00 the method, then 05 02: "connection not allowed by ruleset".
      failures.push(`${what}: ${got.toString('hex')}`);
    }
  }
  assert.deepEqual(failures, []);
  assert.equal(echo.accepted, 0, 'a blocked form reached the echo');
  // Each logged as the client named it.
  for (let i = 0; i < 100 && lines.length < UNSPECIFIED.length; i++) await sleep(10);
  assert.deepEqual(lines, UNSPECIFIED.map(([, , shown]) => [3, `proxy: connection to ${shown}:${echoPort} blocked`]));
});

// [front end, host as sent]: numbers that a resolver reads as 127.0.0.1 or
// 0.0.0.0, sent as names; each in a tunnel of a gateway on this host would
// be dialed back into the proxy.
const NUMBERS = [
  ['socks-name', '2130706433'], ['socks-name', '127.1'], ['socks-name', '0x7f000001'],
  ['socks-name', '0177.0.0.1'], ['socks-name', '0'], ['socks-name', '::ffff:127.0.0.1'],
  ['socks-name', '127.0.1'], ['socks-name', '0x7f.1'],
  ['http', '127.1'], ['http', '2130706433'], ['http', '0x7f000001'], ['http', '0'],
  // No number, but no name either: glibc's resolver reads it as no host.
  ['socks-name', '*'], ['http', '*'],
];

test('a number sent as a name into the proxy itself is refused on the tunnel route, before the gateway is asked', { timeout: 60000 }, async (t) => {
  const certs = sharedCerts();
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  const echo = await echoServer(t);
  const lines = [];
  const client = new GatewayClient({ logLevel: 4, onLog: (level, message) => lines.push([level, message]) });
  t.after(async () => {
    await client.close();
    await gw.stop();
  });
  await client.connectGateways({
    gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
    reselectIntervalMs: 60000, onReselect: () => {},
  });
  const port = await proxy(client, { allowDirect: false });
  const connects = () => gw.requests.filter((r) => r.type === 0).map((r) => `${r.body.dst_addr}:${r.body.dst_port}`);

  // To another port the same names go through the tunnel as they were sent:
  // the gateway resolves them, not this host.
  for (const [via, host] of [['socks-name', '127.1'], ['http', '0x7f000001']]) {
    const before = connects().length;
    const got = (await exchange(port, request(via, host, echo.address().port, 'ping'))).toString('latin1');
    assert.ok(got.endsWith('ping'), `${via} ${host}: ${JSON.stringify(got)}`);
    assert.deepEqual(connects().slice(before), [`${host}:${echo.address().port}`]);
  }

  const failures = [];
  for (const [via, host] of NUMBERS) {
    const before = connects().length;
    const seen = lines.length;
    const got = await exchange(port, request(via, host, port));
    const what = `${via} ${host}`;
    if (via === 'http') {
      if (got.toString() !== FORBIDDEN) failures.push(`${what}: ${JSON.stringify(got.toString())}`);
    } else if (got.toString('hex') !== '050005020001000000000000') {
      failures.push(`${what}: ${got.toString('hex')}`);
    }
    const asked = connects().slice(before);
    if (asked.length) failures.push(`${what}: the gateway was asked for ${asked.join(', ')}`);
    // The line is queued before the close but reaches onLog on a later turn.
    for (let i = 0; i < 100 && lines.length === seen; i++) await sleep(10);
    const got2 = lines.slice(seen);
    if (JSON.stringify(got2) !== JSON.stringify([[3, SELF_LINE]])) failures.push(`${what}: lines ${JSON.stringify(got2)}`);
  }
  assert.deepEqual(failures, []);

  // Twenty layers in one write: the first is refused and the rest are never
  // read as requests; the gateway hears of none.
  const before = connects().length;
  const layer = socksBytes('127.1', port, true);
  const got = await exchange(port, Buffer.concat(Array(20).fill(layer)));
  assert.equal(got.toString('hex'), '050005020001000000000000');
  await sleep(200);
  assert.deepEqual(connects().slice(before), []);
  assert.deepEqual(client.getConnections(), []);
});
