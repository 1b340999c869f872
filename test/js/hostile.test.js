'use strict';
// The proxy under hostile local load: what another program on this machine
// can do to it with plain sockets. The addon runs in a child process
// (ProxyAgent), under a low descriptor limit where that matters, and is
// watched through /proc; each case prints its peak threads, descriptors and
// resident memory, and how long the proxy took to serve again.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const os = require('node:os');

const socks = require('./helpers/socks5.js');
const { ProxyAgent } = require('./helpers/proxy-agent.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function echoServer(t) {
  const server = net.createServer({ allowHalfOpen: true }, (c) => {
    c.on('error', () => {});
    c.pipe(c);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return server.address().port;
}

async function agent(t, opts) {
  const a = await ProxyAgent.start(opts);
  t.after(() => a.kill());
  return a;
}

// Samples the child's counts every 20 ms until stop(), which returns the peaks.
function peaks(a) {
  const peak = { threads: 0, fds: 0, rssKiB: 0 };
  const sample = () => {
    try {
      const c = a.counts();
      for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], c[k]);
    } catch {
      // the child may be gone
    }
  };
  sample();
  // Unreferenced: a test that fails before stop() must not keep this file's
  // process alive (it would never end).
  const timer = setInterval(sample, 20).unref();
  return () => {
    clearInterval(timer);
    sample();
    return peak;
  };
}

// A CONNECT to the echo server with 32 bytes echoed; resolves with its time in ms.
async function served(proxyPort, echoPort) {
  const start = Date.now();
  const { socket, reply } = await socks.connect(proxyPort, '127.0.0.1', echoPort);
  assert.equal(reply[1], 0, `CONNECT refused: ${reply.toString('hex')}`);
  const data = Buffer.alloc(32, 7);
  const back = socks.readAll(socket, 10000);
  socket.end(data);
  assert.deepEqual(await back, data);
  socket.destroy();
  return Date.now() - start;
}

// Retries `served` until it succeeds or `timeoutMs` passes; resolves with the ms it took.
async function servedAgain(proxyPort, echoPort, timeoutMs = 10000) {
  const start = Date.now();
  for (;;) {
    try {
      await served(proxyPort, echoPort);
      return Date.now() - start;
    } catch (err) {
      if (Date.now() - start > timeoutMs) throw err;
      await sleep(20);
    }
  }
}

// An echo server and a proxy in a child that has served one CONNECT; the
// child's settled counts as the base, and its peaks sampled from then on.
async function servingProxy(t, agentOpts) {
  const echoPort = await echoServer(t);
  const a = await agent(t, agentOpts);
  await a.call({ cmd: 'new', name: 'c' });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });
  await served(port, echoPort);
  const base = await a.settledCounts();
  return { echoPort, a, port, base, stop: peaks(a) };
}

// Opens a plain connection, writes `bytes`, and resolves once connected with
// { sock, closed } where `closed` resolves when the proxy ends it.
function rawClient(port, bytes) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const closed = new Promise((r) => sock.once('close', r));
    sock.on('error', () => {});
    sock.once('connect', () => {
      if (bytes) sock.write(bytes);
      resolve({ sock, closed });
    });
    sock.once('error', reject);
  });
}

const report = (t, what, p, base, recoverMs) =>
  t.diagnostic(`${what}: base ${base.threads} threads / ${base.fds} fds / ${base.rssKiB} KiB; ` +
    `peak ${p.threads} threads / ${p.fds} fds / ${p.rssKiB} KiB; served again after ${recoverMs} ms`);

test('with every descriptor in use the proxy sheds connections, keeps its listener and serves once they are free', { timeout: 120000 }, async (t) => {
  const { echoPort, a, port, base, stop } = await servingProxy(t, { prefix: ['prlimit', '--nofile=256:256', '--'] });

  const { filled } = await a.call({ cmd: 'fill' });
  assert.ok(filled > 100, `only ${filled} descriptors were free`);
  // Accepting fails now; waiting clients are shed with the spare descriptor
  // rather than left hanging. An accept already waiting when the descriptors
  // ran out holds one of its own (two threads may wait in accept), so up to
  // two clients may be served instead: they get their method reply.
  const clients = await Promise.all(Array.from({ length: 20 }, () => rawClient(port, Buffer.from([5, 1, 0]))));
  // Even when the test fails: an open socket would keep this file's process.
  t.after(() => { for (const c of clients) c.sock.destroy(); });
  // About ten a second when idle; a loaded machine stretches the pauses.
  let closed = 0;
  let answered = 0;
  const done = clients.map((c) => new Promise((resolve) => {
    c.closed.then(() => { closed += 1; resolve(); });
    c.sock.once('data', () => { answered += 1; resolve(); });
  }));
  const shedStart = Date.now();
  const shed = await Promise.race([Promise.all(done).then(() => true), sleep(60000)]);
  assert.equal(shed, true, `connections accepted at the limit were not closed (${closed} closed, ${answered} answered, of 20 in 60 s)`);
  assert.ok(answered <= 2, `${answered} clients were served at the limit`);
  t.diagnostic(`20 waiting connections shed at the limit in ${Date.now() - shedStart} ms`);
  await a.waitStderr(/accept tcp 127\.0\.0\.1:\d+: accept: too many open files, accepting again/, 10000);

  await a.call({ cmd: 'free' });
  const recoverMs = await servedAgain(port, echoPort);
  const p = stop();
  report(t, 'descriptors filled and freed', p, base, recoverMs);
  assert.doesNotMatch(a.stderr, /SOCKS5 Serve error/);
  assert.equal((await a.call({ cmd: 'status', client: 'c' })).status.proxyRunning, true);
  // One line a second at most, however often accept failed.
  const lines = a.stderr.match(/too many open files, accepting again/g) || [];
  assert.ok(lines.length <= 25, `${lines.length} accept error lines`);
});

test('2,000 clients stalled in their greeting, above the session cap, do not lock out one that completes', { timeout: 120000 }, async (t) => {
  // Cap from the limit: (1024 - 64) / 3 = 320 sessions.
  const { echoPort, a, port, base, stop } = await servingProxy(t, { prefix: ['prlimit', '--nofile=1024:1024', '--'] });

  const slow = [];
  for (let i = 0; i < 2000; i += 200) {
    slow.push(...(await Promise.all(Array.from({ length: 200 }, () => rawClient(port, Buffer.from([5]))))));
  }
  const ms = await served(port, echoPort);
  assert.ok(ms < 1000, `the complete client waited ${ms} ms`);
  // The oldest stalled handshakes made room; the newest are still open.
  await sleep(500);
  let closed = 0;
  for (const c of slow) if (c.sock.destroyed) closed += 1;
  assert.ok(closed >= 2000 - 320, `only ${closed} stalled clients were closed`);
  assert.ok(closed < 2000, 'every stalled client was closed');
  const p = stop();
  assert.ok(p.fds < 1024, `${p.fds} descriptors`);

  for (const c of slow) c.sock.destroy();
  const start = Date.now();
  const { counts } = await a.waitCounts((c) => c.threads <= base.threads + 4 && c.fds <= base.fds + 4, 20000);
  report(t, `2,000 stalled clients (legit client served in ${ms} ms)`, p, base, Date.now() - start);
  assert.ok(counts.threads <= base.threads + 4 && counts.fds <= base.fds + 4, JSON.stringify(counts));
});

function nestedSelfConnects(port, levels, host = [1, 127, 0, 0, 1]) {
  const one = Buffer.from([5, 1, 0, 5, 1, 0, ...host, port >> 8, port & 0xff]);
  return Buffer.concat(Array.from({ length: levels }, () => one));
}

// Writes `bytes` and reads everything the proxy sends until it closes.
async function exchange(port, bytes) {
  const { sock } = await rawClient(port, bytes);
  return socks.readAll(sock, 10000);
}

const NOT_ALLOWED = Buffer.from([5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0]);

test('CONNECTs into the proxy itself are refused with reply 2, nested or not, by address or by name', { timeout: 120000 }, async (t) => {
  const { echoPort, a, port, base, stop } = await servingProxy(t);

  // One write holding 600 nested CONNECTs to the proxy's own address.
  assert.deepEqual(await exchange(port, nestedSelfConnects(port, 600)), NOT_ALLOWED);
  const name = Buffer.from('localhost');
  assert.deepEqual(await exchange(port, nestedSelfConnects(port, 600, [3, name.length, ...name])), NOT_ALLOWED);
  assert.deepEqual(await exchange(port, nestedSelfConnects(port, 1, [1, 0, 0, 0, 0])), NOT_ALLOWED);
  // Another port of the same address is no loop.
  const { socket, reply } = await socks.connect(port, '127.0.0.1', echoPort);
  assert.equal(reply[1], 0);
  socket.destroy();
  const p = stop();
  assert.ok(p.fds <= base.fds + 10 && p.threads <= base.threads + 10, JSON.stringify({ base, p }));
  report(t, 'nested self-CONNECTs', p, base, await servedAgain(port, echoPort));
  await a.waitStderr(/socks5: connection to the proxy itself not allowed/);
});

test('a proxy on every address refuses CONNECTs to any local address at its port', { timeout: 120000 }, async (t) => {
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c' });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c', host: '' });
  const local = Object.values(os.networkInterfaces()).flat()
    .filter((i) => i.family === 'IPv4' && !i.internal).map((i) => i.address);
  for (const ip of ['127.0.0.1', '127.0.0.2', '0.0.0.0', ...local]) {
    const got = await exchange(port, nestedSelfConnects(port, 3, [1, ...ip.split('.').map(Number)]));
    assert.deepEqual(got, NOT_ALLOWED, ip);
  }
});

// Ports nothing listens on (bound once, then let go), so that each CONNECT
// fails with a line of its own.
async function closedPorts(n) {
  const servers = await Promise.all(Array.from({ length: n }, () => new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => r(s));
  })));
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  return ports;
}

test('with standard error a pipe nobody reads, logging blocks no connection and exit does not hang', { timeout: 120000 }, async (t) => {
  const { echoPort, a, port, base, stop } = await servingProxy(t, { readStderr: false });

  // Every failed CONNECT logs a line of its own, far more than the pipe holds.
  const ports = await closedPorts(300);
  const started = Date.now();
  let refused = 0;
  let next = 0;
  const worker = async () => {
    while (next < 6000) {
      const p = ports[next++ % ports.length];
      const { socket, reply } = await socks.connect(port, '127.0.0.1', p);
      if (reply[1] === 4) refused += 1;
      // Closed by the proxy once its line is queued, not once it is written.
      await socks.readAll(socket, 10000);
      socket.destroy();
    }
  };
  await Promise.all(Array.from({ length: 50 }, worker));
  const floodMs = Date.now() - started;
  assert.ok(refused > 5900, `${refused} refusals`);
  const ms = await served(port, echoPort);
  const p = stop();
  report(t, `6,000 logged failures in ${floodMs} ms, stderr unread`, p, base, ms);
  assert.ok(p.threads <= base.threads + 120, `${p.threads} threads`);

  // Exit flushes what it can and does not wait for a reader that never comes.
  const exited = new Promise((r) => a.child.once('exit', (code, signal) => r({ code, signal })));
  const exitStart = Date.now();
  a.child.stdin.write(JSON.stringify({ cmd: 'exit', code: 0 }) + '\n');
  assert.deepEqual(await exited, { code: 0, signal: null });
  t.diagnostic(`exit with stderr unread took ${Date.now() - exitStart} ms`);
  a.readStderr();
  await a.waitStderr(/dial tcp 127\.0\.0\.1:\d+: connect: connection refused\n/);
});

test('200,000 datagrams with standard error a pipe nobody reads: the thread count stays fixed, TCP is served', { timeout: 120000 }, async (t) => {
  const dgram = require('node:dgram');
  const { echoPort, a, port, base, stop } = await servingProxy(t, { readStderr: false });

  // A well-formed SOCKS5 UDP request each (RSV, FRAG 0, IPv4 127.0.0.1:9,
  // 8 bytes of data): every one reaches the handler, and its log line.
  const datagram = Buffer.from([0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8]);
  const udp = dgram.createSocket('udp4');
  t.after(() => udp.close());
  const started = Date.now();
  let tcpDuring = null;
  for (let sent = 0; sent < 200000; sent += 1000) {
    await Promise.all(Array.from({ length: 1000 }, () =>
      new Promise((r) => udp.send(datagram, port, '127.0.0.1', () => r()))));
    if (sent === 100000) tcpDuring = await served(port, echoPort);
  }
  const floodMs = Date.now() - started;
  const ms = await served(port, echoPort);
  const p = stop();
  report(t, `200,000 datagrams in ${floodMs} ms (TCP served in ${tcpDuring} ms halfway), stderr unread`, p, base, ms);
  // The datagrams are handled on the socket's own thread: none is added for them.
  assert.ok(p.threads <= base.threads + 4, `${p.threads} threads at the peak, ${base.threads} before`);
  assert.equal((await a.call({ cmd: 'status', client: 'c' })).status.proxyRunning, true);
  a.readStderr();
  await a.waitStderr(/Got datagram/, 10000);
});

test('a gateway name is checked against subjectAltName only: a CN-only certificate is refused', { timeout: 120000 }, async (t) => {
  const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
  const { sharedCerts } = require('../emulator/certs.js');
  const certs = sharedCerts();
  const gateways = [];
  for (const cert of ['cn-only', 'default']) {
    const gw = new GatewayEmulator({ name: cert, certs, cert });
    await gw.start();
    t.after(() => gw.stop());
    gateways.push({ name: cert, address: `localhost:${gw.port}` });
  }
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 1 });
  const { statuses } = await a.call({ cmd: 'test', client: 'c', caCert: certs.caPem, gateways, pingTimeoutMs: 5000 });
  assert.deepEqual(Object.fromEntries(statuses.map((s) => [s.name, s.connectionStatus])),
    { 'cn-only': 'unavailable', default: 'ok' });
});
