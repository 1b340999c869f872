'use strict';
// Faults and load, end to end. The addon runs in a child process (ProxyAgent)
// so that its threads, descriptors, memory, standard error and exit can be
// watched from here; gateways are emulated in this process, SOCKS5 clients
// and the echo servers behind the proxy too.
//
// What must hold whatever a gateway or a SOCKS5 client does: the failure is
// reported (statuses, REP 4, log lines), every other connection completes
// byte-exact, relays end within a bound, nothing stays behind, and every call
// and the process itself return.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');

const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { ProxyAgent } = require('./helpers/proxy-agent.js');

const certs = sharedCerts();
const caCert = certs.caPem;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
// A header announcing 4 GiB - 1 body bytes and nothing after it.
const HUGE = 0xffffffff;

// An echo server that counts the connections it accepted.
async function echoServer() {
  const e = { accepted: 0 };
  e.server = net.createServer({ allowHalfOpen: true }, (c) => {
    e.accepted += 1;
    c.on('error', () => {});
    c.pipe(c);
  });
  await new Promise((r) => e.server.listen(0, '127.0.0.1', r));
  e.port = e.server.address().port;
  return e;
}

async function gateway(t, name, script = {}) {
  const gw = new GatewayEmulator({ name, certs, script });
  await gw.start();
  t.after(() => gw.stop());
  return gw;
}

const entry = (gw) => ({ name: gw.name, address: gw.address });

async function agent(t, opts) {
  const a = await ProxyAgent.start(opts);
  t.after(() => a.kill());
  return a;
}

// Sends `size` random bytes through a CONNECT to the echo server, half-closes
// and checks that exactly the same bytes come back.
async function echoThrough(proxyPort, destPort, size) {
  const { socket, reply } = await socks.connect(proxyPort, '127.0.0.1', destPort);
  assert.equal(reply[1], 0, `CONNECT refused: ${reply.toString('hex')}`);
  const data = crypto.randomBytes(size);
  const got = socks.readAll(socket, 60000);
  socket.end(data);
  const back = await got;
  socket.destroy();
  assert.equal(back.length, data.length);
  assert.equal(sha(back), sha(data));
}

// A transfer through a CONNECT that keeps writing `total` random bytes in
// 64 KiB steps and checks every byte coming back against what was sent at
// that offset. The client ends its side once all came back or the proxy
// ended its own. `ended` resolves when the socket has closed, with
// { got, sent, exact, error, endedAt } (endedAt: the proxy's end or close,
// whichever came first).
async function streamThrough(proxyPort, destPort, total) {
  const { socket, reply } = await socks.connect(proxyPort, '127.0.0.1', destPort);
  assert.equal(reply[1], 0, `CONNECT refused: ${reply.toString('hex')}`);
  const data = crypto.randomBytes(total);
  const s = { got: 0, sent: 0, exact: true, error: null, endedAt: null, socket };
  socket.on('data', (d) => {
    if (!data.subarray(s.got, s.got + d.length).equals(d)) s.exact = false;
    s.got += d.length;
    if (s.got === total) socket.end();
  });
  socket.on('error', (e) => { s.error = e.code || e.message; });
  socket.once('end', () => {
    s.endedAt ??= Date.now();
    socket.end();
  });
  s.ended = new Promise((resolve) => socket.once('close', () => {
    s.endedAt ??= Date.now();
    resolve(s);
  }));
  socket.resume();
  (async () => {
    while (s.sent < total && !socket.destroyed) {
      const n = Math.min(65536, total - s.sent);
      const ok = socket.write(data.subarray(s.sent, s.sent + n));
      s.sent += n;
      if (!ok) await new Promise((r) => { socket.once('drain', r); socket.once('close', r); });
      await new Promise((r) => setTimeout(r, 1)); // paced: the transfer lasts
    }
  })();
  return s;
}

// A CONNECT to 127.0.0.1:destPort whose reply may take up to `timeoutMs`.
async function connectIPv4(proxyPort, destPort, timeoutMs) {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await new Promise((res, rej) => { socket.once('connect', res); socket.once('error', rej); });
  socket.pause();
  socket.write(Buffer.from([5, 1, 0]));
  assert.equal((await socks.readExactly(socket, 2, timeoutMs)).toString('hex'), '0500');
  const req = Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, 0, 0]);
  req.writeUInt16BE(destPort, 8);
  socket.write(req);
  return { socket, reply: await socks.readExactly(socket, 10, timeoutMs) };
}

async function until(cond, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

test('faulty gateway pings are reported and do not hold the others', async (t) => {
  const ok = await gateway(t, 'ok');
  const gws = [
    ok,
    await gateway(t, 'reset', { status: { mode: 'reset' } }),
    await gateway(t, 'close', { status: { mode: 'close' } }),
    // Answers, then never closes: an answer is all a ping needs.
    await gateway(t, 'hang', { status: { mode: 'hang' } }),
    // A header announcing 4 GiB - 1 bytes, then nothing, or a body cut short.
    await gateway(t, 'cut-header', { status: { mode: 'cut', rawBody: '', announceLength: HUGE } }),
    await gateway(t, 'cut-body', { status: { mode: 'cut', rawBody: '{"radius_settings":{"label', announceLength: HUGE } }),
    // The whole JSON value arrives: decoding ends there, whatever was announced.
    await gateway(t, 'cut-after-value', { status: { mode: 'cut', announceLength: HUGE } }),
  ];
  const dead = await gateway(t, 'dead');
  await dead.stop();
  gws.push(dead);
  const expected = {
    ok: 'ok', hang: 'ok', 'cut-after-value': 'ok',
    reset: 'unavailable', close: 'unavailable', 'cut-header': 'unavailable', 'cut-body': 'unavailable', dead: 'unavailable',
  };
  const echo = await echoServer();
  t.after(() => echo.server.close());

  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 0 });
  await a.call({ cmd: 'new', name: 'direct', logLevel: 3 });
  const { port } = await a.call({ cmd: 'startProxy', client: 'direct' });
  await echoThrough(port, echo.port, 1000);
  const rssBefore = a.counts().rssKiB;

  // A test pass with a 1 s ping time-out ends at the time-out, not later.
  const t0 = Date.now();
  const { statuses } = await a.call({ cmd: 'test', client: 'c', caCert, pingTimeoutMs: 1000, gateways: gws.map(entry) });
  const took = Date.now() - t0;
  assert.ok(took >= 900 && took < 4000, `test pass took ${took} ms`);
  t.diagnostic(`a test pass with a 1000 ms ping time-out took ${took} ms`);
  const got = Object.fromEntries(statuses.map((s) => [s.name, s.connectionStatus]));
  assert.deepEqual(got, expected);
  for (const s of statuses) assert.equal(s.pingMs < 0, s.connectionStatus === 'unavailable', s.name);

  // The connect's first pass allows 3 s; meanwhile the proxy serves byte-exact.
  let connected = false;
  const connecting = a.call({ cmd: 'connect', client: 'c', caCert, pingTimeoutMs: 1000, gateways: gws.map(entry) })
    .then(() => { connected = true; });
  await Promise.all([echoThrough(port, echo.port, 4 << 20), echoThrough(port, echo.port, 4 << 20)]);
  assert.equal(connected, false, 'the transfers waited for the ping pass');
  await connecting;
  const { status } = await a.call({ cmd: 'status', client: 'c' });
  assert.deepEqual(Object.fromEntries(status.gatewaysStatus.map((s) => [s.name, s.connectionStatus])), expected);
  assert.ok(['ok', 'hang', 'cut-after-value'].includes(status.activeGatewayName), status.activeGatewayName);

  const line = (name, err) => new RegExp(`\\[   INFO   \\] gateway-select: ping for gateway ${name} faield with error: ${err}\\n`);
  assert.match(a.stderr, line('reset', 'read tcp \\S+: read: connection reset by peer'));
  assert.match(a.stderr, line('close', 'EOF'));
  assert.match(a.stderr, line('cut-header', 'read tcp \\S+: i/o timeout'));
  assert.match(a.stderr, line('cut-body', 'read tcp \\S+: i/o timeout'));
  assert.match(a.stderr, line('dead', 'dial tcp 127\\.0\\.0\\.1:\\d+: connect: connection refused'));
  assert.match(a.stderr, /\[ {2}DEBUG {3}\] gateway-select: ping for gateway hang: [\d.]+m?s\n/);
  // Announced lengths are never allocated up front.
  const grown = a.counts().rssKiB - rssBefore;
  assert.ok(grown < 64 * 1024, `RSS grew by ${grown} KiB`);
  await a.call({ cmd: 'disconnect', client: 'c' });
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

test('a gateway that fails a tunnel request gets the client REP 4; other tunnels go on', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const good = await gateway(t, 'good');
  const faulty = [
    // name, connect script, the SOCKS5 server's log line for it
    ['reset', { mode: 'reset' }, /^\S+ \S+ read tcp \S+: read: connection reset by peer$/m],
    ['close', { mode: 'close' }, /^\S+ \S+ EOF$/m],
    ['error', { mode: 'error', errorMessage: 'no tunnel for you' }, /^\S+ \S+ no tunnel for you$/m],
    ['auth', { mode: 'auth_error' }, /^\S+ \S+ gw-conn-failed: AuthError: invalid token$/m],
    ['connect-error', { mode: 'connect_error', connectError: 'no route' }, /^\S+ \S+ gw-conn-failed: ConnectError: no route$/m],
    ['bad-type', { rawType: 9 }, /^\S+ \S+ bad response$/m],
  ];
  const gws = [good];
  for (const [name, connect] of faulty) gws.push(await gateway(t, name, { connect }));
  // A connect answer whose header announces 4 GiB - 1 bytes and stops: the
  // tunnel request is bounded (30 s), then refused.
  const cut = await gateway(t, 'cut', { connect: { mode: 'cut', rawBody: '', announceLength: HUGE } });
  gws.push(cut);

  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 0 });
  await a.call({ cmd: 'connect', client: 'c', caCert, gateways: gws.map(entry) });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });

  await a.call({ cmd: 'lock', client: 'c', name: 'cut' });
  const t0 = Date.now();
  const cutConnect = connectIPv4(port, echo.port, 45000).then((r) => ({ ...r, took: Date.now() - t0 }));
  await until(() => cut.requests.some((r) => r.type === 0), 'the cut gateway to get the request');

  for (const [name, , logLine] of faulty) {
    await a.call({ cmd: 'lock', client: 'c', name });
    const { socket, reply } = await socks.connect(port, '127.0.0.1', echo.port);
    assert.equal(reply.toString('hex'), '05040001000000000000', name);
    await socks.readAll(socket, 5000); // then the proxy closes
    await a.waitStderr(logLine);
  }
  await a.call({ cmd: 'lock', client: 'c', name: 'good' });
  await Promise.all([echoThrough(port, echo.port, 8 << 20), echoThrough(port, echo.port, 1 << 20)]);

  const r = await cutConnect;
  assert.equal(r.reply.toString('hex'), '05040001000000000000');
  assert.ok(r.took >= 29000 && r.took < 40000, `the cut tunnel request took ${r.took} ms`);
  t.diagnostic(`a connect answer cut after its header got REP 4 after ${r.took} ms`);
  r.socket.destroy();
  await a.waitStderr(/^\S+ \S+ read tcp \S+: i\/o timeout$/m);
  // The good gateway's two tunnels, and the bad-type gateway's dial, which
  // the emulator makes before it answers.
  assert.equal(echo.accepted, 3);
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

test('a gateway that goes down in the middle of a tunnel: its relay ends, the others complete', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const b = await gateway(t, 'B');
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 0 });
  await a.call({ cmd: 'new', name: 'b', logLevel: 3 });
  await a.call({ cmd: 'new', name: 'd', logLevel: 3 });
  await a.call({ cmd: 'connect', client: 'b', caCert, gateways: [entry(b)] });
  const pc = (await a.call({ cmd: 'startProxy', client: 'c' })).port;
  const pb = (await a.call({ cmd: 'startProxy', client: 'b' })).port;
  const pd = (await a.call({ cmd: 'startProxy', client: 'd' })).port;

  for (const stopTls of [false, true]) {
    for (const reset of [false, true]) {
      const what = `stop_tls ${stopTls}, ${reset ? 'reset' : 'closed'}`;
      const gw = new GatewayEmulator({ name: 'A', certs, script: { connect: { stopTls } } });
      await gw.start();
      t.after(() => gw.stop());
      await a.call({ cmd: 'connect', client: 'c', caCert, gateways: [entry(gw)] });
      const dying = await streamThrough(pc, echo.port, 256 << 20);
      const viaB = await streamThrough(pb, echo.port, 8 << 20);
      const direct = await streamThrough(pd, echo.port, 8 << 20);
      await until(() => dying.got >= 1 << 20, `${what}: the first MiB back`, 10000);
      const stoppedAt = Date.now();
      await gw.stop({ reset });
      const [d, vb, dr] = await Promise.all([dying.ended, viaB.ended, direct.ended]);
      assert.ok(d.endedAt - stoppedAt < 5000, `${what}: the relay took ${d.endedAt - stoppedAt} ms to end`);
      t.diagnostic(`${what}: the relay ended ${d.endedAt - stoppedAt} ms after the stop, ${d.got} bytes back exact`);
      assert.ok(d.exact, `${what}: the bytes that came back differ from those sent`);
      assert.ok(d.got < d.sent, what);
      for (const s of [vb, dr]) {
        assert.ok(s.exact && s.got === 8 << 20, `${what}: a parallel transfer got ${s.got} bytes, exact ${s.exact}`);
      }
      if (reset) {
        await a.waitStderr(/\[ {2}DEBUG {3}\] proxyconn: Error copying form (dest to source|source to dest): \S+ tcp \S+: \S+: connection reset by peer\n/);
      }
      // The gateway is still the active one (no reselection yet): new
      // requests fail with REP 4 and the dial error in the log.
      const { socket, reply } = await socks.connect(pc, '127.0.0.1', echo.port);
      assert.equal(reply.toString('hex'), '05040001000000000000', what);
      socket.destroy();
      await a.waitStderr(new RegExp(`^\\S+ \\S+ dial tcp ${gw.address.replace(/\./g, '\\.')}: connect: connection refused$`, 'm'));
      await a.call({ cmd: 'disconnect', client: 'c' });
      a.stderr = '';
    }
  }
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

test('when the active gateway goes away, new CONNECTs take the next one, then go straight out', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const gwA = await gateway(t, 'A');
  const gwB = await gateway(t, 'B', { status: { delayMs: 40 } });
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 3 });
  await a.call({ cmd: 'connect', client: 'c', caCert, pingTimeoutMs: 2000, reselectIntervalMs: 200, gateways: [entry(gwA), entry(gwB)] });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });
  assert.equal((await a.call({ cmd: 'status', client: 'c' })).status.activeGatewayName, 'A');
  const connects = (gw) => gw.requests.filter((r) => r.type === 0).length;

  const running = await streamThrough(port, echo.port, 256 << 20);
  await until(() => running.got >= 1 << 20, 'the first MiB back', 10000);
  const portA = gwA.port;
  const stoppedAt = Date.now();
  let mark = a.events.length;
  await gwA.stop();
  const s = await running.ended;
  assert.ok(s.endedAt - stoppedAt < 5000 && s.exact, `ended after ${s.endedAt - stoppedAt} ms, exact ${s.exact}`);

  // Only events after the stop count; under load B may miss a ping too.
  await a.waitEvent((e) => e.to === 'B', 5000, mark);
  const before = connects(gwB);
  await echoThrough(port, echo.port, 1 << 20);
  assert.equal(connects(gwB), before + 1, 'the CONNECT did not go through B');

  mark = a.events.length;
  await gwB.stop();
  await a.waitEvent((e) => e.to === '', 5000, mark);
  const accepted = echo.accepted;
  await echoThrough(port, echo.port, 1 << 20); // straight out: no gateway is up
  assert.equal(echo.accepted, accepted + 1);
  assert.equal(connects(gwB), before + 1);

  // A comes back on its old address and is taken again.
  const back = new GatewayEmulator({ name: 'A', certs, port: portA });
  mark = a.events.length;
  await back.start();
  t.after(() => back.stop());
  await a.waitEvent((e) => e.to === 'A', 5000, mark);
  await echoThrough(port, echo.port, 1 << 20);
  assert.equal(connects(back), 1);
  await a.call({ cmd: 'disconnect', client: 'c' });
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

// Sends `bytes` to the proxy and then, per `then`: 'wait' for the proxy to
// close, 'hold' the connection open until told, 'end' it, or 'reset' it.
// Resolves with { socket, reply (all bytes received), closedByProxy, finish() }.
async function misbehave(proxyPort, bytes, then) {
  const socket = net.connect(proxyPort, '127.0.0.1');
  await new Promise((res, rej) => { socket.once('connect', res); socket.once('error', rej); });
  const chunks = [];
  const r = { socket, closedByProxy: false };
  socket.on('data', (d) => chunks.push(d));
  socket.on('error', () => {});
  r.closed = new Promise((res) => socket.once('close', res));
  socket.once('end', () => { r.closedByProxy = true; socket.end(); });
  if (bytes.length) socket.write(bytes);
  if (then === 'end') socket.end();
  if (then === 'reset') {
    await sleep(20);
    socket.resetAndDestroy();
  }
  if (then === 'wait') {
    const timer = setTimeout(() => socket.destroy(), 5000);
    await r.closed;
    clearTimeout(timer);
  } else if (then === 'hold') {
    await sleep(200);
  } else {
    await r.closed;
  }
  r.reply = Buffer.concat(chunks).toString('hex');
  return r;
}

test('SOCKS5 clients that stall, send garbage or vanish leave no thread or descriptor behind', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const closedPort = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 3 });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });

  const NEG = [5, 1, 0];
  const to = (p) => [5, 1, 0, 1, 127, 0, 0, 1, p >> 8, p & 255];
  const B = (...parts) => Buffer.concat(parts.map((p) => Buffer.isBuffer(p) ? p : Buffer.from(p)));
  const kinds = [
    // name, bytes sent, then, reply expected in full (hex)
    ['sends nothing', B([]), 'hold', ''],
    ['sends an HTTP request', B('GET / HTTP/1.1\r\nHost: x\r\n\r\n'), 'wait', ''],
    ['offers zero methods', B([5, 0]), 'wait', ''],
    ['offers only user/password', B([5, 1, 2]), 'wait', '05ff'],
    ['cuts the method list and leaves', B([5, 255, 0, 1]), 'end', ''],
    ['resets in the negotiation', B([5, 2]), 'reset', ''],
    ['asks for a domain of length 0', B(NEG, [5, 1, 0, 3, 0, 0, 80]), 'wait', '0500'],
    ['cuts the request and leaves', B(NEG, [5, 1, 0, 3, 10, 97, 98]), 'end', '0500'],
    ['cuts the request and stays', B(NEG, [5, 1, 0, 1, 127]), 'hold', '0500'],
    ['sends address type 2', B(NEG, [5, 1, 0, 2, 1, 2, 3, 4, 0, 80]), 'wait', '0500'],
    ['sends a version 4 request', B(NEG, [4, 1, 0, 1, 127, 0, 0, 1, 0, 80]), 'wait', '0500'],
    // Closed with unread bytes: the reset may overtake the method reply.
    ['sends 1 MiB of garbage after the method', B(NEG, [0x47], crypto.randomBytes(1 << 20)), 'wait', /^(0500)?$/],
    ['asks for BIND', B(NEG, [5, 2, 0, 1, 127, 0, 0, 1, 0, 80]), 'wait', '050005070001000000000000'],
    ['asks for UDP ASSOCIATE', B(NEG, [5, 3, 0, 1, 0, 0, 0, 0, 0, 0]), 'wait', '0500'],
    ['CONNECTs to a closed port', B(NEG, to(closedPort)), 'wait', '050005040001000000000000'],
  ];
  const held = kinds.filter((k) => k[2] === 'hold').length;

  async function round(copies) {
    const accepted = echo.accepted;
    const runs = [];
    for (const [name, bytes, then, want] of kinds) {
      for (let i = 0; i < copies; i++) runs.push(misbehave(port, bytes, then).then((r) => ({ name, want, then, ...r })));
    }
    // Relays whose client vanishes with a reset in the middle of the transfer.
    const relays = [];
    for (let i = 0; i < copies; i++) {
      relays.push((async () => {
        const { socket, reply } = await socks.connect(port, '127.0.0.1', echo.port);
        assert.equal(reply[1], 0);
        socket.write(crypto.randomBytes(100000));
        await socks.readExactly(socket, 1000);
        socket.resetAndDestroy();
      })());
    }
    const results = await Promise.all(runs);
    await Promise.all(relays);
    for (const r of results) {
      if (r.want instanceof RegExp) assert.match(r.reply, r.want, `${r.name}: reply`);
      else assert.equal(r.reply, r.want, `${r.name}: reply`);
      if (r.then === 'wait') assert.ok(r.closedByProxy || r.socket.destroyed, `${r.name}: not closed by the proxy`);
      if (r.then === 'hold') assert.ok(!r.closedByProxy, `${r.name}: closed by the proxy`);
    }
    assert.equal(echo.accepted, accepted + copies, 'only the relays reached a destination');
    return results;
  }

  // Warm up with one of each, then measure.
  for (const r of await round(1)) r.socket.destroy();
  const base = await a.settledCounts();

  const copies = 20;
  const results = await round(copies);
  // A client that sends nothing keeps its thread while it is connected.
  const during = await a.waitCounts((c) => c.threads >= base.threads + held * copies, 5000);
  assert.ok(during.ok, `threads while ${held * copies} clients stall: ${during.counts.threads}, base ${base.threads}`);
  for (const r of results) r.socket.destroy();
  const after = await a.waitCounts((c) => c.threads <= base.threads && c.fds <= base.fds, 5000);
  assert.ok(after.ok, `left behind: ${JSON.stringify(after.counts)} against ${JSON.stringify(base)}`);
  t.diagnostic(`threads/fds: idle ${base.threads}/${base.fds}, with ${results.length} misbehaving clients` +
    ` ${during.counts.threads}/${during.counts.fds}, after ${after.counts.threads}/${after.counts.fds}`);
  assert.match(a.stderr, /^\S+ \S+ Bad Request$/m);
  assert.match(a.stderr, /^\S+ \S+ Unsupport Command$/m);
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

// A relay that keeps exchanging 16 KiB rounds with the echo server and checks
// each; `done` resolves when the socket closes.
async function pingPong(proxyPort, destPort) {
  const { socket, reply } = await socks.connect(proxyPort, '127.0.0.1', destPort);
  assert.equal(reply[1], 0, `CONNECT refused: ${reply.toString('hex')}`);
  const r = { rounds: 0, exact: true, stopping: false, socket };
  let expect = null;
  let got = [];
  let size = 0;
  const next = () => {
    if (r.stopping || socket.destroyed) return;
    expect = crypto.randomBytes(16384);
    got = [];
    size = 0;
    socket.write(expect);
  };
  socket.on('data', (d) => {
    got.push(d);
    size += d.length;
    if (size < expect.length) return;
    if (!Buffer.concat(got).equals(expect)) r.exact = false;
    r.rounds += 1;
    next();
  });
  socket.on('error', (e) => { r.error = e.code; });
  socket.once('end', () => socket.end());
  r.done = new Promise((res) => socket.once('close', () => res(r)));
  socket.resume();
  next();
  r.stop = () => {
    r.stopping = true;
    socket.end();
    return r.done;
  };
  return r;
}

// 50 relays through a gateway tunnel and 50 straight out.
async function hundredRelays(t, a, echo) {
  const gw = await gateway(t, 'gw');
  await a.call({ cmd: 'new', name: 't', logLevel: 3 });
  await a.call({ cmd: 'new', name: 'd', logLevel: 3 });
  await a.call({ cmd: 'connect', client: 't', caCert, gateways: [entry(gw)] });
  const pt = (await a.call({ cmd: 'startProxy', client: 't' })).port;
  const pd = (await a.call({ cmd: 'startProxy', client: 'd' })).port;
  await echoThrough(pt, echo.port, 1000);
  await echoThrough(pd, echo.port, 1000);
  const base = await a.settledCounts();
  const relays = await Promise.all(Array.from({ length: 100 }, (_, i) => pingPong(i % 2 ? pd : pt, echo.port)));
  await until(() => relays.every((r) => r.rounds >= 2), 'every relay to go round twice', 10000);
  return { gw, pt, pd, relays, base };
}

// Every relay goes round at least twice more.
async function stillGoing(relays, what) {
  const at = relays.map((r) => r.rounds);
  await until(() => relays.every((r, i) => r.rounds >= at[i] + 2), `relays to go on after ${what}`, 10000);
  assert.ok(relays.every((r) => r.exact), `bytes changed after ${what}`);
}

async function allClosed(relays, ms = 5000) {
  const all = Promise.all(relays.map((r) => r.done));
  const timer = sleep(ms).then(() => 'timeout');
  assert.notEqual(await Promise.race([all, timer]), 'timeout', 'relays still open after the process ended');
}

test('disconnectGateways and stopProxy with 100 relays active return; the relays go on, then end cleanly', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const a = await agent(t);
  const { gw, pt, pd, relays, base } = await hundredRelays(t, a, echo);

  let t0 = Date.now();
  await a.call({ cmd: 'disconnect', client: 't' }, 10000);
  const disconnectMs = Date.now() - t0;
  await stillGoing(relays, 'disconnectGateways');
  const tunnels = gw.requests.filter((r) => r.type === 0).length;
  await echoThrough(pt, echo.port, 1 << 20); // now straight out
  assert.equal(gw.requests.filter((r) => r.type === 0).length, tunnels);

  t0 = Date.now();
  await Promise.all([a.call({ cmd: 'stopProxy', client: 't' }, 10000), a.call({ cmd: 'stopProxy', client: 'd' }, 10000)]);
  const stopMs = Date.now() - t0;
  const busy = a.counts();
  await stillGoing(relays, 'stopProxy');
  for (const p of [pt, pd]) {
    await assert.rejects(socks.connect(p, '127.0.0.1', echo.port), { code: 'ECONNREFUSED' });
  }
  await Promise.all(relays.map((r) => r.stop()));
  assert.ok(relays.every((r) => r.exact && !r.error), 'a relay failed');
  // The proxies are gone too, so the baseline's listeners are not expected back.
  const after = await a.waitCounts((c) => c.threads <= base.threads && c.fds <= base.fds, 5000);
  assert.ok(after.ok, `left behind: ${JSON.stringify(after.counts)} against ${JSON.stringify(base)}`);
  t.diagnostic(`disconnectGateways ${disconnectMs} ms, both stopProxy ${stopMs} ms; threads/fds: idle` +
    ` ${base.threads}/${base.fds}, 100 relays ${busy.threads}/${busy.fds}, after ${after.counts.threads}/${after.counts.fds}`);
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

test('process.exit with 100 relays active, connected and serving: exit status 0', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const a = await agent(t, { deadlineMs: 30000 });
  const { relays } = await hundredRelays(t, a, echo);
  assert.deepEqual(await a.exit({ code: 0 }), { code: 0, signal: null, timedOut: false });
  await allClosed(relays);
});

test('a process that lets go while 100 relays are active ends by itself with status 0', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const a = await agent(t, { deadlineMs: 30000 });
  const { relays } = await hundredRelays(t, a, echo);
  // The connection and the running proxy hold the event loop; relays that
  // outlive the proxy do not.
  await a.call({ cmd: 'disconnect', client: 't' }, 10000);
  await Promise.all([a.call({ cmd: 'stopProxy', client: 't' }, 10000), a.call({ cmd: 'stopProxy', client: 'd' }, 10000)]);
  assert.deepEqual(await a.release(), { code: 0, signal: null, timedOut: false });
  await allClosed(relays);
});

test('no password, challenge answer, state or token reaches the log, even at debug level', async (t) => {
  const b64 = (s) => Buffer.from(s).toString('base64');
  const secret = {
    password: 'pw-Secret-7f3a', password2: 'pw-Secret-2b9c', answer1: 'otp-Secret-118822', answer2: 'otp-Secret-993311',
    state: 'state-Secret-5d1e', token: 'tok-Secret-a4c2e9', wrongToken: 'tok-Secret-wrong-77',
  };
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const gw = await gateway(t, 'sec', {
    status: { radiusSettings: { label_user: 'User', label_password: 'Password' } },
    connect: { requireToken: secret.token, stopTls: false },
    radius: {
      login: [
        { body: { type: 3, server_reply: 'Code?', radius_server_id: 'srv-1', state: b64(secret.state) } },
        { body: { type: 2, server_reply: 'denied' } },
        { body: { type: 0, error_msg: 'backend down' } },
      ],
      challenge: [
        { body: { type: 3, server_reply: 'Again?', radius_server_id: 'srv-2', state: b64(secret.state + '2') } },
        { body: { type: 1, token: secret.token } },
      ],
    },
  });
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 0 });
  await a.call({ cmd: 'connect', client: 'c', caCert, gateways: [entry(gw)] });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });

  let r = (await a.call({ cmd: 'login', client: 'c', login: 'alice', password: secret.password })).result;
  assert.equal(r.resultType, 3);
  const state = r.state;
  r = (await a.call({ cmd: 'challenge', client: 'c', state, answer: secret.answer1 })).result;
  assert.equal(r.resultType, 3);
  r = (await a.call({ cmd: 'challenge', client: 'c', state, answer: secret.answer2 })).result;
  assert.deepEqual([r.resultType, r.token], [1, secret.token]);
  await a.call({ cmd: 'setToken', client: 'c', token: r.token });
  await echoThrough(port, echo.port, 100000);
  // Failures print their reasons, still without the secrets.
  assert.equal((await a.call({ cmd: 'login', client: 'c', login: 'bob', password: secret.password2 })).result.resultType, 2);
  assert.equal((await a.call({ cmd: 'login', client: 'c', login: 'bob', password: secret.password2 })).result.resultType, 0);
  await a.call({ cmd: 'setToken', client: 'c', token: secret.wrongToken });
  const refused = await socks.connect(port, '127.0.0.1', echo.port);
  assert.equal(refused.reply[1], 4);
  refused.socket.destroy();
  await a.waitStderr(/gw-conn-failed: AuthError: invalid token/);
  await a.waitStderr(/\[ {2}DEBUG {3}\] RADIUS Login failed\. Error: backend down/);
  await a.call({ cmd: 'drop', state });
  await a.call({ cmd: 'disconnect', client: 'c' });
  await a.call({ cmd: 'stopProxy', client: 'c' });
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });

  // They did travel to the gateway...
  const wire = JSON.stringify(gw.requests.map((q) => q.body));
  for (const v of [secret.password, secret.password2, secret.answer1, secret.answer2, b64(secret.state), secret.token, secret.wrongToken]) {
    assert.ok(wire.includes(v), `${v} never reached the gateway`);
  }
  // ...and never to the log, in any form.
  assert.match(a.stderr, /\[ {2}DEBUG {3}\] gateway-select: /);
  for (const [what, v] of Object.entries(secret)) {
    for (const form of [v, b64(v)]) assert.ok(!a.stderr.includes(form), `the ${what} is in the log:\n${a.stderr}`);
  }
  assert.ok(!/Secret/.test(a.stderr), a.stderr);
});

test('a gateway whose certificate does not verify never receives a request, token or password', async (t) => {
  const echo = await echoServer();
  t.after(() => echo.server.close());
  const impostors = [];
  for (const cert of ['other-ca', 'wrong-host']) {
    const gw = new GatewayEmulator({ name: cert, certs, cert });
    await gw.start();
    t.after(() => gw.stop());
    impostors.push(gw);
  }
  const a = await agent(t);
  await a.call({ cmd: 'new', name: 'c', logLevel: 0 });
  const { statuses } = await a.call({ cmd: 'test', client: 'c', caCert, gateways: impostors.map(entry) });
  assert.deepEqual(statuses.map((s) => s.connectionStatus), ['unavailable', 'unavailable']);
  // Locked on each in turn, so that logins and tunnels are tried there.
  await a.call({ cmd: 'connect', client: 'c', caCert, gateways: impostors.map(entry) });
  await a.call({ cmd: 'setToken', client: 'c', token: 'tok-never-sent' });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });
  const wants = {
    'other-ca': 'tls: certificate verify failed: unable to get local issuer certificate',
    'wrong-host': 'tls: certificate verify failed: IP address mismatch',
  };
  for (const gw of impostors) {
    await a.call({ cmd: 'lock', client: 'c', name: gw.name });
    await assert.rejects(a.call({ cmd: 'login', client: 'c', login: 'alice', password: 'pw-never-sent' }),
      (e) => e.code === 120 && e.message.endsWith(wants[gw.name]));
    const { socket, reply } = await socks.connect(port, '127.0.0.1', echo.port);
    assert.equal(reply.toString('hex'), '05040001000000000000', gw.name);
    socket.destroy();
    await a.waitStderr(new RegExp(`^\\S+ \\S+ ${wants[gw.name]}$`, 'm'));
    assert.deepEqual(gw.requests, [], `${gw.name} received a request`);
  }
  assert.equal(echo.accepted, 0);
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});

// Local addresses in /proc/<pid>/net/<proto> whose port is `port` and whose
// state is `st` (0A: TCP listening, 07: UDP bound).
function boundAddresses(pid, proto, port, st) {
  let text;
  try {
    text = require('node:fs').readFileSync(`/proc/${pid}/net/${proto}`, 'utf8');
  } catch {
    return [];
  }
  const out = [];
  for (const line of text.split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 4) continue;
    const [addr, p] = f[1].split(':');
    if (parseInt(p, 16) === port && f[3] === st) out.push(addr);
  }
  return out;
}

test('the proxy listens only on the address it is given', async (t) => {
  const a = await agent(t);
  for (const host of ['127.0.0.1', 'localhost']) {
    await a.call({ cmd: 'new', name: host, logLevel: 3 });
    const { port } = await a.call({ cmd: 'startProxy', client: host, host });
    // 127.0.0.1 in the kernel's little-endian hex.
    assert.deepEqual(boundAddresses(a.pid, 'tcp', port, '0A'), ['0100007F'], host);
    assert.deepEqual(boundAddresses(a.pid, 'udp', port, '07'), ['0100007F'], host);
    assert.deepEqual(boundAddresses(a.pid, 'tcp6', port, '0A'), [], host);
    assert.deepEqual(boundAddresses(a.pid, 'udp6', port, '07'), [], host);
    await a.call({ cmd: 'stopProxy', client: host });
  }
  assert.deepEqual(await a.exit(), { code: 0, signal: null, timedOut: false });
});
