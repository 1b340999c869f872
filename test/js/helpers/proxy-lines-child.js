'use strict';
// A child process for proxy-lines.test.js: a client at log level 4 (with an
// onLog that collects when argv[2] is "onLog", none when it is "stderr")
// runs a proxy with credentials and HTTP CONNECT, and a few clients make it
// refuse them one after another, each closed by the proxy before the next
// begins; the last goes through the gateway at GW_ADDRESS (CA in GW_CA),
// whose refusal text the parent chose. Prints one JSON line on stdout:
// { deadPort, replies, lines }, with `lines` the [level, message] pairs
// onLog got.
//
// Standard error is left to the addon: it is what the parent checks.

const net = require('node:net');
const { GatewayClient } = require(process.env.GW_INDEX);

const mode = process.argv[2];
const lines = [];
const client = new GatewayClient({
  logLevel: 4,
  ...(mode === 'onLog' ? { onLog: (level, message) => lines.push([level, message]) } : {}),
});

// Writes `bytes` and resolves with what came back, in hex, once the proxy closed.
function talk(port, bytes) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(bytes));
    const got = [];
    sock.on('data', (d) => got.push(d));
    sock.on('error', () => {});
    sock.on('close', () => resolve(Buffer.concat(got).toString('hex')));
  });
}

// A port nothing listens on: bound once, then let go.
function deadPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const login = (u, p) => Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), Buffer.from(u), Buffer.from([p.length]), Buffer.from(p)]);
const connect4 = (port) => Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff]);
const auth = `Proxy-Authorization: Basic ${Buffer.from('alice:s3cret').toString('base64')}\r\n`;

(async () => {
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0', username: 'alice', password: 's3cret', http: true });
  const port = Number(client.getStatus().proxyAddress.split(':').pop());
  // Taken after the proxy has its port, so that the kernel cannot hand the
  // proxy the "dead" one (it would then answer as itself).
  const dead = await deadPort();
  const replies = {
    wrongLogin: await talk(port, login('alice', 'guess')),
    deadPort: await talk(port, Buffer.concat([login('alice', 's3cret'), connect4(dead)])),
    escCrTarget: await talk(port, 'CONNECT a\x1b[2J\rFAKE_LINE:80 HTTP/1.1\r\n\r\n'),
    escTarget: await talk(port, 'CONNECT a\x1b[2J:80 HTTP/1.1\r\n\r\n'),
    backslashTarget: await talk(port, `CONNECT a\\b:0 HTTP/1.1\r\n${auth}\r\n`),
    self: await talk(port, Buffer.concat([login('alice', 's3cret'), connect4(port)])),
  };
  await client.connectGateways({
    gateways: [{ name: 'gw', address: process.env.GW_ADDRESS }], caCert: process.env.GW_CA,
    reselectIntervalMs: 60000, onReselect() {},
  });
  replies.gatewayRefused = await talk(port, Buffer.concat([login('alice', 's3cret'), connect4(80)]));
  await client.disconnectGateways();
  // onLog gets its lines on later turns of this thread.
  const until = Date.now() + 3000;
  while (mode === 'onLog' && lines.length < Object.keys(replies).length && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 20));
  }
  await client.stopProxy();
  process.stdout.write(JSON.stringify({ deadPort: dead, replies, lines }) + '\n');
})();
