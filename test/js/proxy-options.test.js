'use strict';
// The proxy's opt-in options end to end with real clients: credentials
// (curl --proxy-user, raw SOCKS5 bytes), HTTP CONNECT on the SOCKS5 port
// (curl -x http:// -p, Node's http.request), refusing direct connections,
// and fail-over when the emulator's gateway in use goes down.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const http = require('node:http');
const { execFile } = require('node:child_process');
const { runCommand } = require('./helpers/child-process.js');
const path = require('node:path');

const { GatewayClient } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { freePort, startProxyOnFreePort } = require('./helpers/ports');

const certs = sharedCerts();
const USER = 'alice';
const PASS = 'pa:ss wörd';

const startProxy = (client, extra = {}) => startProxyOnFreePort(client, extra);

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
}

async function echoServer(host = '127.0.0.1') {
  const server = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  return { server, port: await listen(server, host) };
}

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '20', ...args], (err, stdout, stderr) => {
      if (err) reject(new Error(`curl failed: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

async function rawConn(port) {
  const sock = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true });
  await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
  sock.pause();
  return sock;
}

// Writes `bytes` on a fresh connection, ends its sending side and returns
// everything the proxy sends until it closes.
async function exchange(port, bytes) {
  const sock = await rawConn(port);
  const all = socks.readAll(sock, 30000);
  sock.end(bytes);
  const got = await all;
  sock.destroy();
  return got;
}

// A SOCKS5 CONNECT with user/password; resolves with the bytes of each step.
async function socksLogin(port, user, pass, host, dstPort) {
  const sock = await rawConn(port);
  sock.write(Buffer.from([5, 1, 2]));
  const method = await socks.readExactly(sock, 2);
  const u = Buffer.from(user);
  const p = Buffer.from(pass);
  sock.write(Buffer.concat([Buffer.from([1, u.length]), u, Buffer.from([p.length]), p]));
  const status = await socks.readExactly(sock, 2);
  if (status[1] !== 0) return { sock, method, status };
  const port2 = Buffer.alloc(2);
  port2.writeUInt16BE(dstPort);
  sock.write(Buffer.concat([Buffer.from([5, 1, 0, 1, ...host.split('.').map(Number)]), port2]));
  const reply = await socks.readExactly(sock, 10);
  return { sock, method, status, reply };
}

// A CONNECT through Node's HTTP client; resolves with the response and the
// tunnel socket.
function httpConnect(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'CONNECT', path: target, headers });
    req.once('connect', (res, socket, head) => resolve({ res, socket, head }));
    req.once('error', reject);
    req.end();
  });
}

async function echoOverTunnel(socket, size) {
  const data = crypto.randomBytes(size);
  const chunks = [];
  const done = new Promise((resolve, reject) => {
    socket.on('data', (c) => chunks.push(c));
    socket.once('end', resolve);
    socket.once('error', reject);
  });
  socket.end(data);
  await done;
  socket.destroy();
  assert.ok(Buffer.concat(chunks).equals(data), 'echo through the tunnel differs');
}

const basic = (u, p) => `Basic ${Buffer.from(`${u}:${p}`).toString('base64')}`;
const CLOSE_HEADERS = 'Content-Length: 0\r\nConnection: close\r\n\r\n';
const REPLY = {
  200: 'HTTP/1.1 200 Connection established\r\n\r\n',
  400: `HTTP/1.1 400 Bad Request\r\n${CLOSE_HEADERS}`,
  405: `HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n${CLOSE_HEADERS}`,
  407: `HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="gateway-client"\r\n${CLOSE_HEADERS}`,
  408: `HTTP/1.1 408 Request Timeout\r\n${CLOSE_HEADERS}`,
  431: `HTTP/1.1 431 Request Header Fields Too Large\r\n${CLOSE_HEADERS}`,
  502: `HTTP/1.1 502 Bad Gateway\r\n${CLOSE_HEADERS}`,
  503: `HTTP/1.1 503 Service Unavailable\r\n${CLOSE_HEADERS}`,
};

test('proxy options', async (t) => {
  const web = http.createServer((req, res) => res.end(`hello ${req.url}`));
  const webPort = await listen(web);
  const echo = await echoServer();
  const echo6 = await echoServer('::1');
  const closedPort = await freePort();
  const client = new GatewayClient({ logLevel: 4 });
  t.after(() => {
    web.close();
    echo.server.close();
    echo6.server.close();
  });

  await t.test('option errors name the option', async () => {
    const cases = [
      [{ username: USER }, "value 'password' is required with 'username'"],
      [{ password: PASS }, "value 'username' is required with 'password'"],
      [{ username: '', password: PASS }, "value 'username' is empty"],
      [{ username: USER, password: '' }, "value 'password' is empty"],
      [{ username: 'u'.repeat(256), password: PASS }, "value 'username' is longer than 255 bytes"],
      [{ username: 7, password: PASS }, "value 'username' expect to be a string"],
      [{ http: 'yes' }, "value 'http' expect to be a boolean"],
      [{ allowDirect: 0 }, "value 'allowDirect' expect to be a boolean"],
    ];
    for (const [extra, message] of cases) {
      assert.throws(() => client.startProxy({ localHost: '127.0.0.1', localPort: '0', ...extra }),
        (e) => e instanceof TypeError && e.message === message, JSON.stringify(extra));
    }
    for (const n of [-1, 9]) {
      assert.throws(() => client.startProxy({ localHost: '127.0.0.1', localPort: '0', spareTunnels: n }),
        (e) => e instanceof RangeError && e.message === "value 'spareTunnels' must be 0 to 8", String(n));
    }
    assert.throws(() => client.startProxy({ localHost: '127.0.0.1', localPort: '0', spareTunnels: '2' }),
      (e) => e instanceof TypeError && /'spareTunnels'/.test(e.message));
    assert.equal(client.getStatus().proxyRunning, false);
    assert.throws(() => client.connectGateways({ gateways: [], onReselect() {}, failover: 1 }),
      (e) => e instanceof TypeError && e.message === "value 'failover' expect to be a boolean");
  });

  await t.test('credentials: SOCKS5 user/password and HTTP Basic', async () => {
    const port = await startProxy(client, { username: USER, password: PASS, http: true });
    try {
      const url = `http://localhost:${webPort}/c`;
      assert.equal(await curl(['--socks5-hostname', `127.0.0.1:${port}`, '--proxy-user', `${USER}:${PASS}`, url]), 'hello /c');
      await assert.rejects(curl(['--socks5-hostname', `127.0.0.1:${port}`, '--proxy-user', `${USER}:wrong`, url]));
      assert.equal(await curl(['-x', `http://127.0.0.1:${port}`, '-p', '-U', `${USER}:${PASS}`, url]), 'hello /c');
      await assert.rejects(curl(['-x', `http://127.0.0.1:${port}`, '-p', url]), /407/);

      // No method 2 offered: 05 FF and the end.
      assert.equal((await exchange(port, Buffer.from([5, 1, 0]))).toString('hex'), '05ff');
      // Wrong password, wrong user: status 1 and the end.
      for (const [u, p] of [[USER, 'pa:ss wörd!'], ['alicE', PASS]]) {
        const r = await socksLogin(port, u, p, '127.0.0.1', echo.port);
        assert.equal(r.method.toString('hex'), '0502');
        assert.equal(r.status.toString('hex'), '0101');
        assert.equal((await socks.readAll(r.sock, 10000)).length, 0);
        r.sock.destroy();
      }
      const ok = await socksLogin(port, USER, PASS, '127.0.0.1', echo.port);
      assert.equal(ok.status.toString('hex'), '0100');
      assert.equal(ok.reply.subarray(0, 2).toString('hex'), '0500');
      ok.sock.resume();
      await echoOverTunnel(ok.sock, 100000);

      // HTTP: missing, wrong and malformed credentials get 407.
      const head = (auth) => `CONNECT 127.0.0.1:${echo.port} HTTP/1.1\r\n${auth}\r\n`;
      for (const auth of ['', `Proxy-Authorization: ${basic(USER, 'x')}\r\n`,
        'Proxy-Authorization: Basic !!!!\r\n', `Proxy-Authorization: Bearer ${basic(USER, PASS).slice(6)}\r\n`]) {
        assert.equal((await exchange(port, head(auth))).toString(), REPLY[407], auth);
      }
      const { res, socket } = await httpConnect(port, `127.0.0.1:${echo.port}`,
        { 'Proxy-Authorization': basic(USER, PASS) });
      assert.equal(res.statusCode, 200);
      await echoOverTunnel(socket, 100000);
    } finally {
      await client.stopProxy();
    }
  });

  await t.test('HTTP CONNECT: curl, Node http, early bytes, refusals', async () => {
    const port = await startProxy(client, { http: true });
    try {
      assert.equal(await curl(['-x', `http://127.0.0.1:${port}`, '-p', `http://localhost:${webPort}/h`]), 'hello /h');
      // SOCKS5 on the same port as before.
      assert.equal(await curl(['--socks5-hostname', `127.0.0.1:${port}`, `http://localhost:${webPort}/s`]), 'hello /s');
      for (const target of [`127.0.0.1:${echo.port}`, `[::1]:${echo6.port}`, `localhost:${echo.port}`]) {
        const { res, socket, head } = await httpConnect(port, target);
        assert.equal(res.statusCode, 200, target);
        assert.equal(res.statusMessage, 'Connection established');
        assert.equal(head.length, 0);
        await echoOverTunnel(socket, 1 << 20);
      }
      // Bytes right behind the head, in the same segment, reach the destination.
      const got = await exchange(port, `CONNECT 127.0.0.1:${echo.port} HTTP/1.1\r\nHost: x\r\n\r\nearly bytes`);
      assert.equal(got.toString(), `${REPLY[200]}early bytes`);

      const refusals = [
        // Not addressed to a proxy, or https:// that needs a CONNECT.
        ['GET / HTTP/1.1\r\nHost: x\r\n\r\n', 400],
        [`GET https://127.0.0.1:${webPort}/ HTTP/1.1\r\nHost: x\r\n\r\n`, 400],
        ['CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n', 400],
        ['CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n', 400],
        ['CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n', 400],
        ['CONNECT [localhost]:80 HTTP/1.1\r\n\r\n', 400],
        ['CONNECT a:80 HTTP/1.1 extra\r\n\r\n', 400],
        ['CONNECT a:80 HTTP/1.1\r\nno colon here\r\n\r\n', 400],
        ['hello\r\n\r\n', 400],
        [`CONNECT 127.0.0.1:${closedPort} HTTP/1.1\r\n\r\n`, 502],
        // Exactly the cap, all read, so that the close is not a reset.
        [`CONNECT ${'a'.repeat(8192 - 8)}`, 431],
      ];
      for (const [request, status] of refusals) {
        assert.equal((await exchange(port, request)).toString(), REPLY[status], request.slice(0, 60));
      }
    } finally {
      await client.stopProxy();
    }
  });

  await t.test('plain HTTP through the proxy: curl with http_proxy, hop-by-hop headers, a chunked body', async () => {
    const seen = [];
    const origin = http.createServer((req, res) => {
      const body = [];
      req.on('data', (c) => body.push(c));
      req.on('end', () => {
        seen.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(body) });
        res.end(`got ${req.method} ${req.url} ${Buffer.concat(body).length}`);
      });
    });
    const originPort = await listen(origin);
    const port = await startProxy(client, { http: true });
    try {
      const env = { ...process.env, http_proxy: `http://127.0.0.1:${port}`, no_proxy: '' };
      const viaEnv = await new Promise((resolve, reject) => {
        execFile('curl', ['-sS', '--max-time', '20', `http://127.0.0.1:${originPort}/a?b=1`], { env },
          (err, stdout, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve(stdout)));
      });
      assert.equal(viaEnv, 'got GET /a?b=1 0');
      // A chunked POST arrives whole; the proxy's own headers do not.
      const big = crypto.randomBytes(300000);
      const raw = await exchange(port, Buffer.concat([
        Buffer.from(`POST http://127.0.0.1:${originPort}/p HTTP/1.1\r\nHost: 127.0.0.1:${originPort}\r\n`
          + 'Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Kept: 2\r\n'
          + 'Transfer-Encoding: chunked\r\n\r\n'),
        Buffer.from(`${big.length.toString(16)}\r\n`), big, Buffer.from('\r\n0\r\n\r\n'),
      ]));
      assert.match(raw.toString(), /^HTTP\/1\.1 200 OK\r\n[\s\S]*\r\n\r\ngot POST \/p 300000$/);
      const post = seen.find((r) => r.method === 'POST');
      assert.ok(post.body.equals(big));
      assert.equal(post.headers['x-kept'], '2');
      for (const h of ['proxy-connection', 'x-hop']) assert.equal(post.headers[h], undefined, h);
      assert.equal(post.headers.connection, 'close');
    } finally {
      await client.stopProxy();
      origin.close();
    }
  });

  await t.test('HTTP CONNECT: a head that does not end in time is refused', async () => {
    const port = await startProxy(client, { http: true });
    try {
      const sock = await rawConn(port);
      const all = socks.readAll(sock, 30000);
      sock.write('CONNECT 127.0.0.1:80 HTTP/1.1\r\n');
      const started = Date.now();
      assert.equal((await all).toString(), REPLY[408]);
      assert.ok(Date.now() - started >= 9000, 'refused before the time-out');
      sock.destroy();
    } finally {
      await client.stopProxy();
    }
  });

  await t.test('without http a non-SOCKS5 request is closed unanswered, as before', async () => {
    const port = await startProxy(client);
    try {
      assert.equal((await exchange(port, `CONNECT 127.0.0.1:${echo.port} HTTP/1.1\r\n\r\n`)).length, 0);
      // No credentials asked for.
      const { reply, socket } = await socks.connect(port, '127.0.0.1', echo.port);
      assert.equal(reply[1], 0);
      socket.destroy();
    } finally {
      await client.stopProxy();
    }
  });

  await t.test('allowDirect false: refused while no gateway is in use', async () => {
    const port = await startProxy(client, { allowDirect: false, http: true });
    const gw = new GatewayEmulator({ name: 'gw', certs, script: { connect: { stopTls: true } } });
    await gw.start();
    try {
      const refused = async () => {
        const { reply, socket } = await socks.connect(port, '127.0.0.1', echo.port);
        socket.destroy();
        assert.equal(reply.toString('hex'), '05030001000000000000');
        assert.equal((await exchange(port, `CONNECT 127.0.0.1:${echo.port} HTTP/1.1\r\n\r\n`)).toString(), REPLY[503]);
      };
      await refused(); // not connected
      gw.setScript({ status: { mode: 'close' } });
      await client.connectGateways({
        gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
        reselectIntervalMs: 60000, onReselect: () => {},
      });
      assert.equal(client.getStatus().activeGatewayName, null);
      await refused(); // connected, no gateway answering
      await client.disconnectGateways();

      gw.setScript({ connect: { stopTls: true } });
      await client.connectGateways({
        gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
        reselectIntervalMs: 60000, onReselect: () => {},
      });
      assert.equal(client.getStatus().activeGatewayName, 'gw');
      const { reply, socket } = await socks.connect(port, '127.0.0.1', echo.port);
      assert.equal(reply[1], 0);
      socket.destroy();
      const { res, socket: s2 } = await httpConnect(port, `127.0.0.1:${echo.port}`);
      assert.equal(res.statusCode, 200);
      await echoOverTunnel(s2, 1000);
      assert.equal(gw.requests.filter((r) => r.type === 0).length, 2);
    } finally {
      await client.disconnectGateways();
      await client.stopProxy();
      await gw.stop();
    }
  });
});

// Two gateways, gw1 the faster; the proxy has fail-over as asked.
async function failoverSetup(t, { failover = true, allowDirect = true } = {}) {
  const gw1 = new GatewayEmulator({ name: 'gw1', certs });
  const gw2 = new GatewayEmulator({ name: 'gw2', certs, script: { status: { delayMs: 150 } } });
  await gw1.start();
  await gw2.start();
  const client = new GatewayClient({ logLevel: 4 });
  const port = await startProxy(client, { allowDirect, http: true });
  const events = [];
  await client.connectGateways({
    gateways: [{ name: 'gw1', address: gw1.address }, { name: 'gw2', address: gw2.address }],
    caCert: certs.caPem, reselectIntervalMs: 30000, pingThreasholdMs: 20,
    onReselect: (ev) => events.push({ from: ev.from, to: ev.to, at: Date.now() }),
    ...(failover && { failover: true }),
  });
  assert.equal(client.getStatus().activeGatewayName, 'gw1');
  t.after(async () => {
    await client.disconnectGateways();
    await client.stopProxy();
    await gw1.stop();
    await gw2.stop();
  });
  const connects = (gw) => gw.requests.filter((r) => r.type === 0).length;
  return { gw1, gw2, client, port, events, connects };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('fail-over: the gateway in use goes down', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const { gw1, gw2, client, port, events, connects } = await failoverSetup(t);
  await socks.connect(port, '127.0.0.1', echo.port).then(({ reply, socket }) => {
    assert.equal(reply[1], 0);
    socket.destroy();
  });
  assert.equal(connects(gw1), 1);

  await gw1.stop();
  const died = process.hrtime.bigint();
  const { reply, socket } = await socks.connect(port, '127.0.0.1', echo.port);
  const servedMs = Number(process.hrtime.bigint() - died) / 1e6;
  assert.equal(reply[1], 0, `CONNECT refused: ${reply.toString('hex')}`);
  socket.resume();
  await echoOverTunnel(socket, 10000);
  t.diagnostic(`fail-over: gateway down to first CONNECT served through gw2: ${servedMs.toFixed(1)} ms (reselectIntervalMs 30000)`);
  // With a 30 s interval only the fail-over pass can have chosen gw2 by now.
  assert.equal(connects(gw2), 1);
  assert.equal(client.getStatus().activeGatewayName, 'gw2');
  assert.deepEqual(events.map((e) => `${e.from}>${e.to}`), ['gw1>gw2']);

  // Both down: one pass for a burst of failing CONNECTs, which then go
  // straight out (direct connections are allowed here). HTTP waits the same way.
  await sleep(1100);
  await gw2.stop();
  const burst = await Promise.all([
    ...Array.from({ length: 5 }, () => socks.connect(port, '127.0.0.1', echo.port)),
  ]);
  for (const r of burst) {
    assert.equal(r.reply[1], 0);
    r.socket.destroy();
  }
  const { res, socket: s2 } = await httpConnect(port, `127.0.0.1:${echo.port}`);
  assert.equal(res.statusCode, 200);
  await echoOverTunnel(s2, 1000);
  assert.deepEqual(events.map((e) => `${e.from}>${e.to}`), ['gw1>gw2', 'gw2>']);
});

test('fail-over: nothing left and no direct connections gives reply 3 and 503', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const { gw1, gw2, port, events } = await failoverSetup(t, { allowDirect: false });
  await gw1.stop();
  await gw2.stop();
  const { reply, socket } = await socks.connect(port, '127.0.0.1', echo.port);
  socket.destroy();
  assert.equal(reply.toString('hex'), '05030001000000000000');
  assert.equal((await exchange(port, `CONNECT 127.0.0.1:${echo.port} HTTP/1.1\r\n\r\n`)).toString(), REPLY[503]);
  assert.deepEqual(events.map((e) => `${e.from}>${e.to}`), ['gw1>']);
});

test('fail-over does not start without the option, for a refusal, or when locked', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const cases = [
    ['option off', { failover: false }, async ({ gw1 }) => gw1.stop()],
    ['refused destination', {}, async ({ gw1 }) => gw1.setScript({ connect: { mode: 'connect_error' } })],
    ['error answer', {}, async ({ gw1 }) => gw1.setScript({ connect: { mode: 'error' } })],
    ['locked gateway', {}, async ({ gw1, client }) => {
      client.lockGateway('gw1');
      await gw1.stop();
    }],
  ];
  for (const [name, opts, breakIt] of cases) {
    await t.test(name, async (t2) => {
      const s = await failoverSetup(t2, opts);
      await breakIt(s);
      const { reply, socket } = await socks.connect(s.port, '127.0.0.1', echo.port);
      socket.destroy();
      assert.equal(reply[1], 4, reply.toString('hex'));
      await sleep(300);
      assert.deepEqual(s.events, []);
      assert.equal(s.connects(s.gw2), 0);
    });
  }
});

async function waitFor(what, pred, ms = 10000) {
  const until = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

test('spareTunnels: connections kept ready at the gateway in use, none without the option', async (t) => {
  const echo = await echoServer();
  const gw1 = new GatewayEmulator({ name: 'gw1', certs });
  const gw2 = new GatewayEmulator({ name: 'gw2', certs, script: { status: { delayMs: 150 } } });
  await gw1.start();
  await gw2.start();
  const client = new GatewayClient({ logLevel: 4 });
  t.after(async () => {
    await client.disconnectGateways().catch(() => {});
    await client.stopProxy();
    await gw1.stop();
    await gw2.stop();
    echo.server.close();
  });
  await client.connectGateways({
    gateways: [{ name: 'gw1', address: gw1.address }, { name: 'gw2', address: gw2.address }],
    caCert: certs.caPem, reselectIntervalMs: 30000, pingThreasholdMs: 20, onReselect() {},
  });
  const through = async (port) => {
    const { reply, socket } = await socks.connect(port, '127.0.0.1', echo.port);
    assert.equal(reply[1], 0);
    socket.resume();
    await echoOverTunnel(socket, 5000);
  };

  // Without the option every tunnel opens its own connection, as before.
  let port = await startProxy(client);
  await through(port);
  await sleep(300);
  assert.equal(gw1.waiting, 0);
  assert.equal(gw1.connections, 2);  // the first selection's ping and the tunnel
  await client.stopProxy();

  port = await startProxy(client, { spareTunnels: 2, http: true });
  // Ready before the first CONNECT, carrying no request.
  const tunnelsBefore = gw1.requests.filter((r) => r.type === 0).length;
  await waitFor('two spares at gw1 before any CONNECT', () => gw1.waiting === 2);
  assert.equal(gw1.requests.filter((r) => r.type === 0).length, tunnelsBefore);
  await through(port);
  await waitFor('two spares at gw1', () => gw1.waiting === 2);
  const before = gw1.connections;
  for (let i = 0; i < 3; i++) await through(port);
  const { res, socket } = await httpConnect(port, `127.0.0.1:${echo.port}`);
  assert.equal(res.statusCode, 200);
  await echoOverTunnel(socket, 1000);
  await waitFor('two spares again', () => gw1.waiting === 2);
  // Each tunnel took a spare and one more was opened for it.
  assert.equal(gw1.connections, before + 4);
  assert.equal(gw1.requests.filter((r) => r.type === 0).length, 6);

  // Another gateway in use: gw1's spares go, gw2 gets its own.
  client.lockGateway('gw2');
  await waitFor('gw1 spares closed', () => gw1.waiting === 0);
  await waitFor('two spares at gw2 as it comes into use', () => gw2.waiting === 2);
  await through(port);
  await waitFor('two spares at gw2', () => gw2.waiting === 2);
  // Disconnecting closes them.
  await client.disconnectGateways();
  await waitFor('gw2 spares closed', () => gw2.waiting === 0);
});

test('credentials and refused connections: one info line each, no secret in the log', async () => {
  const script = `
    const net = require('node:net');
    const { GatewayClient } = require(${JSON.stringify(path.join(__dirname, '../../index.js'))});
    const c = new GatewayClient({ logLevel: 0 });
    const talk = (port, bytes) => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => s.end(bytes));
      const got = [];
      s.on('data', (d) => got.push(d));
      s.on('close', () => resolve(Buffer.concat(got).toString('hex')));
    });
    (async () => {
      const port = Number(process.argv[1]);
      await c.startProxy({ localHost: '127.0.0.1', localPort: String(port), username: 'alice',
        password: 's3cret-pw', http: true, allowDirect: false });
      const out = [];
      const up = (u, p) => Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), Buffer.from(u),
        Buffer.from([p.length]), Buffer.from(p)]);
      out.push(await talk(port, up('alice', 's3cret-px')));
      out.push(await talk(port, Buffer.concat([up('alice', 's3cret-pw'), Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, 0, 80])])));
      const auth = Buffer.from('alice:s3cret-pw').toString('base64');
      out.push(await talk(port, 'CONNECT 127.0.0.1:80 HTTP/1.1\\r\\nProxy-Authorization: Basic ' + auth + '\\r\\n\\r\\n'));
      await c.stopProxy();
      process.stdout.write(JSON.stringify(out));
    })();
  `;
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const r = await runCommand(process.execPath, ['-e', script, String(port)], { deadlineMs: 60000 });
    assert.equal(r.timedOut, false, `child hung: ${r.stderr}`);
    if (r.code !== 0 && /listen|bind/.test(r.stderr) && attempt < 5) continue;
    assert.equal(r.code, 0, r.stderr);
    const [wrong, socksRefused, httpRefused] = JSON.parse(r.stdout);
    assert.equal(wrong, '05020101');
    assert.equal(socksRefused, '0502010005030001000000000000');
    assert.equal(Buffer.from(httpRefused, 'hex').toString(), REPLY[503]);
    assert.doesNotMatch(r.stderr, /s3cret|czNjcmV0/);
    assert.match(r.stderr, /Invalid Username or Password for Auth/);
    const refusedLines = r.stderr.split('\n').filter((l) => l.includes('direct connection to 127.0.0.1:80 refused'));
    assert.equal(refusedLines.length, 2, r.stderr);
    assert.doesNotMatch(r.stderr, /direct connections are off/);
    assert.match(refusedLines[0], /\[ {3}INFO {3}\] proxy: no gateway in use, direct connection to 127\.0\.0\.1:80 refused$/);
    break;
  }
});
