'use strict';
// A child process for log-hostile.test.js: a client at log level 0 (with an
// onLog that collects when argv[2] is "onLog", none when it is "stderr") is
// fed hostile text through every way a peer's bytes reach a line: a gateway's
// status error (GW_STATUS), a gateway's connect error and RADIUS error_msg
// (GW_GOOD), a SOCKS5 host name and user name, and HTTP targets. The texts
// come in argv[3] as JSON. Prints one JSON line on stdout: { lines }, the
// [level, message] pairs onLog got.

const net = require('node:net');
const { GatewayClient } = require(process.env.GW_INDEX);

const mode = process.argv[2];
const hostile = JSON.parse(process.argv[3]);
const bytes = (s) => Buffer.from(s, 'latin1');
const lines = [];
const client = new GatewayClient({
  logLevel: 0,
  ...(mode === 'onLog' ? { onLog: (level, message) => lines.push([level, message]) } : {}),
});

// Writes `data` and resolves once the proxy closed.
function talk(port, data) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(data));
    sock.resume();
    sock.on('error', () => {});
    sock.on('close', resolve);
  });
}

const login = (u, p) => Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), u, Buffer.from([p.length]), p]);
const connectName = (name, port) =>
  Buffer.concat([Buffer.from([5, 1, 0, 3, name.length]), name, Buffer.from([port >> 8, port & 0xff])]);
const auth = `Proxy-Authorization: Basic ${Buffer.from('alice:s3cret').toString('base64')}\r\n`;
const good = login(bytes('alice'), bytes('s3cret'));

(async () => {
  await client.startProxy({
    localHost: '127.0.0.1', localPort: '0', username: 'alice', password: 's3cret', http: true, allowDirect: false,
  });
  const port = Number(client.getStatus().proxyAddress.split(':').pop());
  await talk(port, login(bytes(hostile.user), bytes('guess')));
  // No gateway yet and no direct route: the refusal names the host.
  await talk(port, Buffer.concat([good, connectName(bytes(hostile.host), 80)]));
  await talk(port, Buffer.concat([bytes(`CONNECT ${hostile.target} HTTP/1.1\r\n`), Buffer.from(auth), Buffer.from('\r\n')]));
  await client.connectGateways({
    gateways: [{ name: 'st', address: process.env.GW_STATUS }, { name: 'good', address: process.env.GW_GOOD }],
    caCert: process.env.GW_CA, reselectIntervalMs: 60000, onReselect() {},
  });
  await talk(port, Buffer.concat([good, connectName(bytes('localhost'), 80)]));
  await client.loginRadius('alice', 'pw');
  await client.disconnectGateways();
  await client.stopProxy();
  // onLog gets its lines on later turns of this thread.
  await new Promise((r) => setTimeout(r, 300));
  process.stdout.write(JSON.stringify({ lines }) + '\n');
})();
