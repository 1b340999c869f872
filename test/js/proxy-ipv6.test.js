'use strict';
// The proxy on IPv6, which only `ipv6: true` allows: curl through a listener
// on ::1 (SOCKS5 and HTTP), the self-check on ::1 and on a dual-stack ::, the
// address in the status, and each start deciding for itself. Without the
// option an IPv6 host fails as it always did. The proxy runs in this process
// and goes straight out; the servers it reaches are on loopback.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const { execFile } = require('node:child_process');

const { GatewayClient, GatewayClientError } = require('../../index.js');
const socks = require('./helpers/socks5.js');

// Checked once: a host or container without IPv6 has no ::1.
const haveV6 = Object.values(os.networkInterfaces()).flat().some((a) => a.address === '::1');
const needsV6 = { skip: !haveV6 && '::1 is not available on this host' };

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '15', ...args],
      (err, stdout, stderr) => (err ? reject(new Error(`curl: ${stderr || err.message}`)) : resolve(stdout)));
  });
}

async function webServer(t) {
  const web = http.createServer((req, res) => res.end(`hello ${req.url}`));
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  t.after(() => web.close());
  return web.address().port;
}

// A client whose proxy listens on `localHost` at a port the system chose;
// its log lines collected.
async function proxy(t, opts) {
  const lines = [];
  const client = new GatewayClient({ logLevel: 4, onLog: (level, message) => lines.push(message) });
  t.after(() => client.close());
  await client.startProxy({ localPort: '0', ...opts });
  const { proxyAddress } = client.getStatus();
  return { client, proxyAddress, port: Number(proxyAddress.split(':').pop()), lines };
}

const v4Only = (host) => (e) => e instanceof GatewayClientError && e.code === 101
  && e.message === `gatway client error code 1: address ${host}: no suitable address found`;

test('without ipv6 an IPv6 host fails as before; a wrong type is a TypeError', async (t) => {
  const client = new GatewayClient({ logLevel: 4 });
  t.after(() => client.close());
  for (const [host, extra] of [['::1', {}], ['::', {}], ['::1', { ipv6: false }]]) {
    await assert.rejects(client.startProxy({ localHost: host, localPort: '0', ...extra }), v4Only(host));
  }
  for (const ipv6 of ['yes', 1, null]) {
    assert.throws(() => client.startProxy({ localHost: '::1', localPort: '0', ipv6 }),
      (e) => e instanceof TypeError && e.message === "value 'ipv6' expect to be a boolean", String(ipv6));
  }
  // IPv4 is unchanged by the option.
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0', ipv6: true });
  assert.match(client.getStatus().proxyAddress, /^127\.0\.0\.1:\d+$/);
  assert.equal(client.getStatus().proxyRunning, true);
});

test('curl through a proxy on [::1]: SOCKS5 and HTTP', needsV6, async (t) => {
  const webPort = await webServer(t);
  const { proxyAddress, port } = await proxy(t, { localHost: '::1', ipv6: true, http: true });
  assert.match(proxyAddress, /^\[::1\]:\d+$/);
  const url = `http://127.0.0.1:${webPort}`;
  assert.equal(await curl(['--socks5-hostname', `[::1]:${port}`, `${url}/socks`]), 'hello /socks');
  assert.equal(await curl(['--proxy', `http://[::1]:${port}`, `${url}/http`]), 'hello /http');
  assert.equal(await curl(['--proxy', `http://[::1]:${port}`, '-p', `${url}/connect`]), 'hello /connect');
});

test('a CONNECT into the proxy through ::1 or a dual-stack :: is refused by its self-check', needsV6, async (t) => {
  const echo = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  t.after(() => echo.close());
  const echoPort = echo.address().port;
  const loop = await proxy(t, { localHost: '::1', ipv6: true });
  const dual = await proxy(t, { localHost: '::', ipv6: true });
  assert.match(dual.proxyAddress, /^\[::\]:\d+$/);

  // [proxy, client's way in, destination]: REP 2 for the proxy's own port,
  // from the check that comes before any dial.
  const cases = [
    [loop, '::1', '::1'],
    [loop, '::1', '::'],
    [dual, '::1', '::1'],
    [dual, '::1', '127.0.0.1'],
    [dual, '127.0.0.1', '127.0.0.1'],
    [dual, '127.0.0.1', '::ffff:127.0.0.1'],
    [dual, '127.0.0.1', '0.0.0.0'],
  ];
  for (const [p, via, dst] of cases) {
    const seen = p.lines.length;
    const { reply, socket } = await socks.connect(p.port, dst, p.port, { proxyHost: via });
    socket.destroy();
    const what = `${dst} through ${via} to ${p.proxyAddress}`;
    assert.equal(reply[1], 2, `${what}: ${reply.toString('hex')}`);
    // The line is queued before the close but reaches onLog on a later turn.
    for (let i = 0; i < 100 && p.lines.length === seen; i++) await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(p.lines.slice(seen), ['socks5: connection to the proxy itself not allowed'], what);
  }
  // Another port is relayed, through either family of the dual-stack listener.
  for (const via of ['127.0.0.1', '::1']) {
    const { reply, socket } = await socks.connect(dual.port, '127.0.0.1', echoPort, { proxyHost: via });
    assert.equal(reply[1], 0, via);
    const back = socks.readAll(socket, 10000);
    socket.end(`via ${via}`);
    assert.equal((await back).toString(), `via ${via}`);
  }
});

test('each start says its own ipv6 value', needsV6, async (t) => {
  const { client } = await proxy(t, { localHost: '::1', ipv6: true });
  await client.stopProxy();
  await assert.rejects(client.startProxy({ localHost: '::1', localPort: '0' }), v4Only('::1'));
  await client.startProxy({ localHost: '::1', localPort: '0', ipv6: true });
  assert.match(client.getStatus().proxyAddress, /^\[::1\]:\d+$/);
});
