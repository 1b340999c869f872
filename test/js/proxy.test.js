'use strict';
// The local SOCKS5 proxy end to end: real SOCKS5 clients (curl and a small JS
// client), straight out and through the emulator's tunnels.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const http = require('node:http');
const dgram = require('node:dgram');
const { execFile } = require('node:child_process');
const { runCommand } = require('./helpers/child-process.js');
const path = require('node:path');

const { GatewayClient, GatewayClientError } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { freePort } = require('./helpers/ports');

const certs = sharedCerts();

async function startProxy(client) {
  for (let i = 0; i < 5; i++) {
    const port = await freePort();
    try {
      await client.startProxy({ localHost: '127.0.0.1', localPort: String(port) });
      return port;
    } catch (e) {
      if (!(e instanceof GatewayClientError) || e.code !== 107) throw e;
    }
  }
  throw new Error('no free port for the proxy');
}

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
}

// An echo server that also remembers the remote address of each connection.
async function echoServer(host = '127.0.0.1') {
  const peers = [];
  const server = net.createServer({ allowHalfOpen: true }, (c) => {
    peers.push({ address: c.remoteAddress, port: c.remotePort });
    c.pipe(c);
  });
  const port = await listen(server, host);
  return { server, port, peers };
}

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '20', ...args], { maxBuffer: 1 << 26 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`curl failed: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

function sha(buf) { return crypto.createHash('sha256').update(buf).digest('hex'); }

// Sends `size` random bytes through a CONNECT to an echo server and checks
// the bytes that come back.
async function echoThrough(proxyPort, host, port, size) {
  const { socket, reply } = await socks.connect(proxyPort, host, port);
  assert.equal(reply[1], 0, `CONNECT refused: ${reply.toString('hex')}`);
  const data = crypto.randomBytes(size);
  const got = socks.readAll(socket, 60000);
  socket.end(data);
  const back = await got;
  socket.destroy();
  assert.equal(back.length, data.length);
  assert.equal(sha(back), sha(data));
}

test('proxy', async (t) => {
  const web = http.createServer((req, res) => res.end(`hello ${req.url}`));
  const webPort = await listen(web);
  const echo = await echoServer();
  const echo6 = await echoServer('::1');

  const client = new GatewayClient({ logLevel: 3 });
  const proxyPort = await startProxy(client);
  t.after(async () => {
    await client.stopProxy();
    await client.disconnectGateways();
    web.close();
    echo.server.close();
    echo6.server.close();
  });

  await t.test('startProxy errors and status', async () => {
    assert.equal(client.getStatus().proxyRunning, true);
    await assert.rejects(client.startProxy({ localHost: '127.0.0.1', localPort: String(proxyPort) }),
      (e) => e instanceof GatewayClientError && e.code === 106 && e.message === 'proxy already running');
    const other = new GatewayClient({ logLevel: 4 });
    await assert.rejects(other.startProxy({ localHost: '127.0.0.1', localPort: String(proxyPort) }),
      (e) => e.code === 107 && e.message.startsWith('faield to listen proxy address: '));
    await assert.rejects(other.startProxy({ localHost: '::1', localPort: '0' }),
      (e) => e.code === 101 && e.message.startsWith('gatway client error code 1: '));
    assert.equal(other.getStatus().proxyRunning, false);
    await other.stopProxy(); // never started: resolves
    // Stop and start again on the same port.
    const p = await startProxy(other);
    await other.stopProxy();
    assert.equal(other.getStatus().proxyRunning, false);
    await other.startProxy({ localHost: '127.0.0.1', localPort: String(p) });
    await other.stopProxy();
  });

  await t.test('straight out while not connected: curl, IPv4, IPv6, names', async () => {
    assert.equal(await curl(['--socks5', `127.0.0.1:${proxyPort}`, `http://127.0.0.1:${webPort}/a`]), 'hello /a');
    assert.equal(await curl(['--socks5-hostname', `127.0.0.1:${proxyPort}`, `http://localhost:${webPort}/b`]), 'hello /b');
    await echoThrough(proxyPort, '::1', echo6.port, 1000);
    await echoThrough(proxyPort, 'localhost', echo.port, 1000);
  });

  await t.test('success reply carries the outgoing local address; dial failure gets REP 4', async () => {
    const { socket, reply } = await socks.connect(proxyPort, '127.0.0.1', echo.port);
    assert.equal(reply.subarray(0, 4).toString('hex'), '05000001');
    const bnd = `${reply[4]}.${reply[5]}.${reply[6]}.${reply[7]}`;
    const bport = reply.readUInt16BE(8);
    await new Promise((r) => setTimeout(r, 50));
    const peer = echo.peers.at(-1);
    assert.equal(bnd, '127.0.0.1');
    assert.equal(bport, peer.port);
    socket.destroy();
    const closed = await freePort();
    const fail = await socks.connect(proxyPort, '127.0.0.1', closed);
    assert.equal(fail.reply.toString('hex'), '05040001000000000000');
    fail.socket.destroy();
    // A name with a NUL byte would be resolved only up to it: refused.
    const nul = await socks.connect(proxyPort, 'localhost\u0000.example', echo.port);
    assert.equal(nul.reply.toString('hex'), '05040001000000000000');
    nul.socket.destroy();
  });

  await t.test('UDP ASSOCIATE gets no reply and is closed', async () => {
    const sock = net.connect(proxyPort, '127.0.0.1');
    await new Promise((r) => sock.once('connect', r));
    sock.write(Buffer.from([5, 1, 0]));
    sock.write(Buffer.from([5, 3, 0, 1, 0, 0, 0, 0, 0, 0]));
    const got = await socks.readAll(sock, 10000);
    assert.equal(got.toString('hex'), '0500');
    // A datagram is read and not served.
    const u = dgram.createSocket('udp4');
    await new Promise((r) => u.send(Buffer.from([0, 0, 0, 1, 127, 0, 0, 1, 0, 80, 1]), proxyPort, '127.0.0.1', r));
    u.close();
  });

  await t.test('half-close: 8 MiB up, then the 1 MiB answer arrives', async () => {
    const answer = crypto.randomBytes(1 << 20);
    const upload = crypto.createHash('sha256');
    let uploaded = 0;
    const srv = net.createServer({ allowHalfOpen: true }, (c) => {
      c.on('data', (d) => { upload.update(d); uploaded += d.length; });
      c.on('end', () => c.end(answer));
    });
    const port = await listen(srv);
    const data = crypto.randomBytes(8 << 20);
    const { socket } = await socks.connect(proxyPort, '127.0.0.1', port);
    const got = socks.readAll(socket, 60000);
    socket.end(data);
    const back = await got;
    assert.equal(uploaded, data.length);
    assert.equal(upload.digest('hex'), sha(data));
    assert.equal(sha(back), sha(answer));
    srv.close();
  });

  await t.test('64 MiB each way straight out', async () => {
    await echoThrough(proxyPort, '127.0.0.1', echo.port, 64 << 20);
  });

  await t.test('200 concurrent connections', async () => {
    await Promise.all(Array.from({ length: 200 }, () => echoThrough(proxyPort, '127.0.0.1', echo.port, 20000)));
  });

  for (const stopTls of [false, true]) {
    await t.test(`through a gateway tunnel, stop_tls ${stopTls}`, async () => {
      const gw = new GatewayEmulator({ name: 'gw', certs, script: { connect: { stopTls } } });
      await gw.start();
      try {
        await client.connectGateways({
          gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
          reselectIntervalMs: 60000, onReselect: () => {},
        });
        assert.equal(client.getStatus().activeGatewayName, 'gw');
        assert.equal(await curl(['--socks5-hostname', `127.0.0.1:${proxyPort}`, `http://localhost:${webPort}/t`]), 'hello /t');
        await echoThrough(proxyPort, '::1', echo6.port, 1000);
        await echoThrough(proxyPort, '127.0.0.1', echo.port, 64 << 20);
        const connects = gw.requests.filter((r) => r.type === 0).map((r) => r.body.dst_addr);
        assert.deepEqual(connects, ['localhost', '::1', '127.0.0.1']);
        // Half-close through the tunnel.
        const answer = crypto.randomBytes(1 << 20);
        const srv = net.createServer({ allowHalfOpen: true }, (c) => {
          c.resume();
          c.on('end', () => c.end(answer));
        });
        const port = await listen(srv);
        const { socket } = await socks.connect(proxyPort, '127.0.0.1', port);
        const got = socks.readAll(socket, 60000);
        socket.end(crypto.randomBytes(8 << 20));
        assert.equal(sha(await got), sha(answer));
        srv.close();
        // The connect call's ping makes the one full handshake; the tunnels
        // after it resume the gateway's session. A new connect call brings
        // new trust settings and starts over with a full handshake.
        const resumedFlags = () => gw.requests.map((r) => r.resumed);
        assert.deepEqual(resumedFlags(), [false, true, true, true, true]);
        await client.disconnectGateways();
        await client.connectGateways({
          gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
          reselectIntervalMs: 60000, onReselect: () => {},
        });
        await echoThrough(proxyPort, '127.0.0.1', echo.port, 1000);
        assert.deepEqual(resumedFlags().slice(5), [false, true]);
        assert.equal(gw.resumedHandshakes, 5);
      } finally {
        await client.disconnectGateways();
        await gw.stop();
      }
    });
  }

  await t.test('relays already running survive stopProxy', async () => {
    const other = new GatewayClient({ logLevel: 4 });
    const p = await startProxy(other);
    const { socket, reply } = await socks.connect(p, '127.0.0.1', echo.port);
    assert.equal(reply[1], 0);
    await other.stopProxy();
    socket.write('still here');
    const back = await socks.readExactly(socket, 10);
    assert.equal(back.toString(), 'still here');
    socket.destroy();
  });
});

// A child process helper: runs `code` with the addon and returns its exit
// status and standard error.
async function runChild(code, timeoutMs = 20000) {
  const r = await runCommand(process.execPath, ['-e', code], { cwd: path.join(__dirname, '..', '..'), deadlineMs: timeoutMs });
  if (r.timedOut) throw new Error(`child hung: ${r.stderr}`);
  return r;
}

test('node exits cleanly with the proxy still running', async () => {
  // A running proxy holds the event loop, so the exit is asked for.
  const r = await runChild(`
    const { GatewayClient } = require('./index.js');
    const c = new GatewayClient({ logLevel: 3 });
    c.startProxy({ localHost: '127.0.0.1', localPort: '0' }).then(() => {
      console.log('started');
      setTimeout(() => process.exit(0), 100);
    });
  `);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /started/);
});

test('a reset on the remote side ends the relay with the debug line', async () => {
  const r = await runChild(`
    const net = require('node:net');
    const socks = require('./test/js/helpers/socks5.js');
    const { GatewayClient } = require('./index.js');
    (async () => {
      const srv = net.createServer((c) => { c.once('data', () => c.resetAndDestroy()); });
      await new Promise((r) => srv.listen(0, '127.0.0.1', r));
      const probe = net.createServer();
      await new Promise((r) => probe.listen(0, '127.0.0.1', r));
      const port = probe.address().port;
      await new Promise((r) => probe.close(r));
      const c = new GatewayClient({ logLevel: 0 });
      await c.startProxy({ localHost: '127.0.0.1', localPort: String(port) });
      const { socket } = await socks.connect(port, '127.0.0.1', srv.address().port);
      socket.write('x');
      await new Promise((r) => { socket.on('end', r); socket.on('close', r); socket.on('error', () => {}); socket.resume(); });
      await new Promise((r) => setTimeout(r, 200));
      await c.stopProxy();
      srv.close();
    })().catch((e) => { console.error(e); process.exit(1); });
  `);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stderr, /\[ {2}DEBUG {3}\] proxyconn: Error copying form dest to source: .*reset/);
  assert.match(r.stderr, /\[ {2}ERROR! {2}\] SOCKS5 Serve error: /);
});
