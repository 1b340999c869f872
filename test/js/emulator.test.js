'use strict';
// Self-test of the gateway emulator with a raw node:tls client: it must speak
// the wire protocol exactly, because every other test trusts it.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const net = require('node:net');
const tls = require('node:tls');
const { Duplex } = require('node:stream');
const { once } = require('node:events');

const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { startCommand } = require('./helpers/child-process.js');
const { sharedCerts } = require('../emulator/certs');

const certs = sharedCerts();

function frame(type, body) {
  const b = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const h = Buffer.alloc(6);
  h.writeUInt16BE(type, 0);
  h.writeUInt32BE(b.length, 2);
  return Buffer.concat([h, b]);
}

async function waitFor(cond, what, ms = 3000) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Collects what a stream delivers and hands it out by frame or until the end.
class Reader {
  constructor(stream, initial = Buffer.alloc(0), ended = false) {
    this.chunks = [initial];
    this.size = initial.length;
    this.ended = ended;
    this.waiters = [];
    stream.on('data', (d) => {
      this.chunks.push(d);
      this.size += d.length;
      this.wake();
    });
    stream.on('end', () => {
      this.ended = true;
      this.wake();
    });
    stream.on('error', () => {
      this.ended = true;
      this.wake();
    });
  }

  get buf() {
    if (this.chunks.length > 1) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0];
  }

  set buf(b) {
    this.chunks = [b];
    this.size = b.length;
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  async until(cond, ms, what) {
    const deadline = Date.now() + ms;
    while (!cond()) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  frameLength() {
    return this.size >= 6 ? 6 + this.buf.readUInt32BE(2) : Infinity;
  }

  async frame(ms = 3000) {
    await this.until(() => this.size >= this.frameLength() || this.ended, ms, 'a frame');
    if (this.buf.length < this.frameLength()) throw new Error(`stream ended with ${this.buf.length} bytes`);
    const n = this.frameLength();
    const f = { type: this.buf.readUInt16BE(0), text: this.buf.subarray(6, n).toString() };
    this.buf = this.buf.subarray(n);
    return f;
  }

  async all(ms = 10000) {
    await this.until(() => this.ended, ms, 'the end of the stream');
    const out = this.buf;
    this.buf = Buffer.alloc(0);
    return out;
  }
}

async function openTls(port, { host = '127.0.0.1', ca = certs.caPem, servername } = {}) {
  const sock = tls.connect({ host, port, ca, servername, allowHalfOpen: true });
  await once(sock, 'secureConnect');
  return sock;
}

async function exchange(port, type, body, opts) {
  const sock = await openTls(port, opts);
  const reader = new Reader(sock);
  sock.write(frame(type, body));
  return { sock, reader, answer: await reader.frame() };
}

// A client that leaves TLS exactly after the connect answer: raw bytes are
// handed to TLS one record at a time, and once the answer frame is complete the
// remaining bytes are plain tunnel data. `sameChunk` tells whether the answer's
// last record and the first plain byte arrived in one read.
async function openStopTls(port, request) {
  const raw = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true });
  await once(raw, 'connect');
  const inner = new Duplex({
    read() {},
    write(chunk, _enc, cb) {
      raw.write(chunk, cb);
    },
  });
  const sock = tls.connect({ socket: inner, host: '127.0.0.1', ca: certs.caPem });
  let plain = Buffer.alloc(0);
  sock.on('data', (d) => {
    plain = Buffer.concat([plain, d]);
  });
  const frameDone = () => plain.length >= 6 && plain.length >= 6 + plain.readUInt32BE(2);

  let pending = Buffer.alloc(0);
  let chunkNo = 0;
  let pendingChunk = [];
  const onData = (d) => {
    chunkNo += 1;
    pending = Buffer.concat([pending, d]);
    pendingChunk.push([pending.length, chunkNo]);
  };
  raw.on('data', onData);
  let rawEnded = false;
  raw.once('end', () => {
    rawEnded = true;
  });

  let lastRecordChunk = 0;
  const pump = (async () => {
    const deadline = Date.now() + 5000;
    while (!frameDone()) {
      if (Date.now() > deadline) throw new Error('no connect answer');
      if (pending.length >= 5 && pending.length >= 5 + pending.readUInt16BE(3)) {
        const n = 5 + pending.readUInt16BE(3);
        lastRecordChunk = pendingChunk.find(([end]) => end >= n)[1];
        pendingChunk = pendingChunk.map(([end, c]) => [end - n, c]).filter(([end]) => end > 0);
        inner.push(pending.subarray(0, n));
        pending = pending.subarray(n);
      }
      // Let TLS digest the record before judging whether the answer is complete.
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
  })();
  await Promise.race([once(sock, 'secureConnect'), pump]);
  sock.write(frame(0, request));
  await pump;
  raw.removeListener('data', onData);
  const answer = { type: plain.readUInt16BE(0), text: plain.subarray(6, 6 + plain.readUInt32BE(2)).toString() };
  const sameChunk = pending.length > 0 && pendingChunk[0][1] === lastRecordChunk;
  return { raw, answer, reader: new Reader(raw, pending, rawEnded), sameChunk };
}

async function echoServer(t) {
  const server = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  return server.address().port;
}

async function startGateway(t, opts = {}) {
  const gw = new GatewayEmulator({ certs, ...opts });
  await gw.start();
  t.after(() => gw.stop());
  return gw;
}

test('status answers per script, then closes; requests are recorded', async (t) => {
  const gw = await startGateway(t);
  const settings = { label_user: 'User', label_password: 'Pass', realm_prefix: 'p\\', realm_suffix: '@r' };
  const cases = [
    [{}, 0, '{}'],
    [{ radiusSettings: settings }, 0, JSON.stringify({ radius_settings: settings })],
    [{ radiusSettings: null }, 0, '{"radius_settings":null}'],
    [{ responseType: 2 }, 2, '{}'],
    [{ mode: 'error', errorMessage: 'gateway overloaded' }, 3, '{"Message":"gateway overloaded","Code":1}'],
    [{ rawType: 65535, rawBody: 'not json' }, 65535, 'not json'],
  ];
  for (const [status, type, text] of cases) {
    gw.setScript({ status });
    const { reader, answer } = await exchange(gw.port, 2, '{}');
    assert.deepEqual(answer, { type, text }, JSON.stringify(status));
    assert.equal((await reader.all(2000)).length, 0, 'nothing after the answer, then the end');
  }
  assert.equal(gw.address, `127.0.0.1:${gw.port}`);
  assert.equal(gw.requests.length, cases.length);
  assert.equal(gw.connections, cases.length);
  const r = gw.requests[0];
  assert.deepEqual([r.type, r.body, r.servername], [2, {}, null]);
  assert.match(r.tlsVersion, /^TLSv1\.[23]$/);
  assert.ok(Math.abs(r.at - Date.now()) < 10000);

  const bad = await openTls(gw.port, { host: 'localhost', servername: 'localhost' });
  bad.write(frame(2, '{not json'));
  await new Reader(bad).frame();
  assert.deepEqual(gw.requests.at(-1).body, '{not json');
  assert.equal(gw.requests.at(-1).servername, 'localhost');
  gw.resetRecords();
  assert.deepEqual([gw.requests, gw.connections], [[], 0]);
});

test('silent, cut, hang and close modes', async (t) => {
  const gw = await startGateway(t, { script: { status: { mode: 'silent' } } });
  const silent = await openTls(gw.port);
  const silentReader = new Reader(silent);
  silent.write(frame(2, '{}'));
  await assert.rejects(silentReader.frame(400), /timed out/);
  assert.equal(silentReader.ended, false, 'silent keeps the connection open');

  gw.setScript({ status: { mode: 'cut', announceLength: 100 } });
  const cut = await openTls(gw.port);
  const cutReader = new Reader(cut);
  cut.write(frame(2, '{}'));
  await assert.rejects(cutReader.frame(400), /timed out/);
  assert.equal(cutReader.buf.readUInt32BE(2), 100);
  assert.equal(cutReader.buf.subarray(6).toString(), '{}');
  assert.equal(cutReader.ended, false);

  gw.setScript({ status: { mode: 'hang' } });
  const hang = await exchange(gw.port, 2, '{}');
  assert.deepEqual(hang.answer, { type: 0, text: '{}' });
  await assert.rejects(hang.reader.all(300), /timed out/);

  gw.setScript({ status: { mode: 'close' } });
  const closed = await openTls(gw.port);
  const closedReader = new Reader(closed);
  closed.write(frame(2, '{}'));
  assert.equal((await closedReader.all(2000)).length, 0);

  // Going down ends every connection still held open.
  await gw.stop();
  await Promise.all([silentReader.all(2000), cutReader.all(2000), hang.reader.all(2000)]);
});

test('maxConcurrentStatus counts status requests in progress at once', async (t) => {
  // Unanswered pings stay in progress until their connections end.
  const gw = await startGateway(t, { script: { status: { mode: 'silent' } } });
  const held = await Promise.all([1, 2, 3, 4].map(() => openTls(gw.port)));
  for (const s of held) s.write(frame(2, '{}'));
  await waitFor(() => gw.requests.length === 4, 'four requests');
  assert.equal(gw.maxConcurrentStatus, 4);
  for (const s of held) s.destroy();
  await waitFor(() => gw.statusInProgress === 0, 'the pings to end');

  gw.setScript({ status: { delayMs: 50 } });
  gw.resetRecords();
  await exchange(gw.port, 2, '{}');
  await exchange(gw.port, 2, '{}');
  assert.equal(gw.maxConcurrentStatus, 1, 'pings one after another never overlap');
});

test('connect in TLS relays both ways with half-close to IPv4, IPv6 and name destinations', async (t) => {
  const echoPort = await echoServer(t);
  const echo6 = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  echo6.listen(echoPort, '::1');
  await once(echo6, 'listening');
  t.after(() => echo6.close());
  const extra = Buffer.from('right behind the answer');
  const gw = await startGateway(t, { script: { connect: { dataAfterAnswer: extra.toString('base64') } } });

  for (const dst of ['127.0.0.1', '::1', 'localhost']) {
    const req = { dst_addr_type: 0, dst_addr: dst, dst_port: echoPort };
    const { sock, reader, answer } = await exchange(gw.port, 0, req);
    assert.deepEqual(answer, { type: 0, text: '{"stop_tls":false}' });
    sock.end('ping ' + dst); // our half-close must not cut the echo's way back
    assert.equal((await reader.all()).toString(), extra + 'ping ' + dst);
    assert.deepEqual(gw.requests.at(-1).body, req);
  }

  // A client may send its data and half-close before it has read the answer.
  const early = await openTls(gw.port);
  const earlyReader = new Reader(early);
  early.write(frame(0, { dst_addr_type: 0, dst_addr: '127.0.0.1', dst_port: echoPort }));
  early.end('early');
  assert.equal((await earlyReader.frame()).text, '{"stop_tls":false}');
  assert.equal((await earlyReader.all()).toString(), extra + 'early');

  gw.setScript({});
  const big = crypto.randomBytes(24 << 20);
  const { sock, reader } = await exchange(gw.port, 0, { dst_addr_type: 0, dst_addr: '127.0.0.1', dst_port: echoPort });
  sock.end(big);
  const back = await reader.all(30000);
  assert.equal(back.length, big.length);
  assert.ok(back.equals(big));
});

test('connect with stop_tls continues in plain TCP right after the answer record', async (t) => {
  const echoPort = await echoServer(t);
  const extra = Buffer.from('plain behind the answer');
  const script = { connect: { stopTls: true, dataAfterAnswer: extra.toString('base64') } };
  const req = { dst_addr_type: 0, dst_addr: '127.0.0.1', dst_port: echoPort };
  // TLS 1.3 sends session tickets after the handshake: the switch must still be exact.
  for (const tlsVersion of ['TLSv1.2', 'TLSv1.3']) {
    const gwv = await startGateway(t, { tlsVersion, script });
    const { raw, answer, reader, sameChunk } = await openStopTls(gwv.port, req);
    assert.deepEqual(answer, { type: 0, text: '{"stop_tls":true}' });
    assert.ok(sameChunk, 'answer record and plain bytes come in one write');
    const big = crypto.randomBytes(8 << 20);
    raw.end(big);
    const back = await reader.all(30000);
    assert.ok(back.equals(Buffer.concat([extra, big])), `${tlsVersion}: exact plain bytes, no TLS`);
    assert.equal(gwv.requests.at(-1).tlsVersion, tlsVersion);
  }
});

test('a destination that ends first still receives what the client sends afterwards', async (t) => {
  let received;
  const server = net.createServer({ allowHalfOpen: true }, (c) => {
    const chunks = [];
    c.on('data', (d) => chunks.push(d));
    c.on('end', () => received(Buffer.concat(chunks).toString()));
    c.end('greeting');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const req = { dst_addr_type: 0, dst_addr: '127.0.0.1', dst_port: server.address().port };
  for (const stopTls of [false, true]) {
    const gw = await startGateway(t, { script: { connect: { stopTls } } });
    const got = new Promise((resolve) => {
      received = resolve;
    });
    const tunnel = stopTls ? await openStopTls(gw.port, req) : await exchange(gw.port, 0, req);
    const out = stopTls ? tunnel.raw : tunnel.sock;
    assert.equal((await tunnel.reader.all()).toString(), 'greeting');
    out.end('late words');
    assert.equal(await got, 'late words', `stopTls ${stopTls}`);
  }
});

test('connect failures: token, scripted errors, failed dial', async (t) => {
  const echoPort = await echoServer(t);
  const closedPort = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const gw = await startGateway(t);
  const req = { dst_addr_type: 0, dst_addr: '127.0.0.1', dst_port: echoPort };
  const cases = [
    [{ requireToken: 'tok' }, req, 0, '{"auth_error":"invalid token"}'],
    [{ requireToken: 'tok' }, { ...req, token: 'other' }, 0, '{"auth_error":"invalid token"}'],
    [{ requireToken: 'tok' }, { ...req, token: 'tok' }, 0, '{"stop_tls":false}'],
    [{ mode: 'connect_error', connectError: 'no route' }, req, 0, '{"connect_error":"no route"}'],
    [{ mode: 'auth_error', authError: '' }, req, 0, '{"auth_error":""}'],
    [{ mode: 'both', authError: 'a', connectError: 'c' }, req, 0, '{"auth_error":"a","connect_error":"c"}'],
    [{ mode: 'error', errorMessage: 'boom' }, req, 3, '{"Message":"boom","Code":1}'],
  ];
  for (const [connect, body, type, text] of cases) {
    gw.setScript({ connect });
    const { sock, answer } = await exchange(gw.port, 0, body);
    assert.deepEqual(answer, { type, text }, JSON.stringify(connect));
    sock.destroy();
  }
  gw.setScript({});
  const { answer } = await exchange(gw.port, 0, { ...req, dst_port: closedPort });
  assert.equal(answer.type, 0);
  assert.match(JSON.parse(answer.text).connect_error, /ECONNREFUSED/);
});

test('RADIUS answers are used in order per kind, the last repeating', async (t) => {
  const state = Buffer.from([0, 1, 2, 255]).toString('base64');
  const gw = await startGateway(t, {
    script: {
      radius: {
        login: [{ body: { type: 3, server_reply: 'Code?', state, radius_server_id: 'r1' } }, { error: 'no more' }],
        challenge: [{ type: 1, body: { type: 3, radius_server_id: 'r2' } }, { body: { type: 1, token: 't-9' } }],
      },
    },
  });
  const login = { login: 'u', pass: 'p' };
  const challenge = { radius_server_id: 'r1', login: 'u', challenge: '1234', state };
  const steps = [
    [3, login, 0, { type: 3, server_reply: 'Code?', state, radius_server_id: 'r1' }],
    [4, challenge, 1, { type: 3, radius_server_id: 'r2' }],
    [4, { ...challenge, state: null }, 0, { type: 1, token: 't-9' }],
    [4, challenge, 0, { type: 1, token: 't-9' }],
    [3, login, 3, { Message: 'no more', Code: 1 }],
  ];
  for (const [reqType, body, type, expected] of steps) {
    const { answer } = await exchange(gw.port, reqType, body);
    assert.equal(answer.type, type);
    assert.deepEqual(JSON.parse(answer.text), expected);
  }
  assert.deepEqual(gw.requests.map((r) => [r.type, r.body]), steps.map(([t2, b]) => [t2, b]));

  gw.setScript({});
  assert.deepEqual(JSON.parse((await exchange(gw.port, 3, login)).answer.text), { type: 1, token: 'tok-1' });
});

test('certificates: default, other CA and wrong host', async (t) => {
  const handshake = async (port, opts) => (await openTls(port, opts)).destroy();
  const def = await startGateway(t);
  await handshake(def.port, { host: 'localhost', servername: 'localhost' });
  const v6 = await startGateway(t, { host: '::1' });
  assert.equal(v6.address, `[::1]:${v6.port}`);
  await handshake(v6.port, { host: '::1' });
  await assert.rejects(handshake(def.port, { ca: certs.otherCaPem }), /self-signed|unable to verify|issuer/i);

  const other = await startGateway(t, { cert: 'other-ca' });
  await handshake(other.port, { ca: certs.otherCaPem });
  await assert.rejects(handshake(other.port), /self-signed|unable to verify|issuer/i);

  const wrong = await startGateway(t, { cert: 'wrong-host' });
  await assert.rejects(handshake(wrong.port), /ERR_TLS_CERT_ALTNAME_INVALID|altnames/i);
  await handshake(wrong.port, { servername: 'other.example' });
});

test('cli: ready line, one reply per command, exit when stdin closes', async (t) => {
  const lines = [];
  let wake = () => {};
  const { child, done } = startCommand(process.execPath, [path.join(__dirname, '..', 'emulator', 'cli.js')], {
    stdin: 'pipe', deadlineMs: 30000,
    onLine: (l) => {
      lines.push(l);
      wake();
    },
  });
  t.after(() => child.kill());
  let ended = false;
  done.then(() => {
    ended = true;
    wake();
  });
  const next = async () => {
    while (!lines.length) {
      assert.ok(!ended, 'the emulator ended before its answer');
      await new Promise((r) => { wake = r; });
    }
    return JSON.parse(lines.shift());
  };
  const call = async (cmd) => {
    child.stdin.write(JSON.stringify(cmd) + '\n');
    return next();
  };
  const ready = await next();
  assert.equal(ready.ready, true);
  assert.match(ready.caPem, /BEGIN CERTIFICATE/);
  assert.match(ready.otherCaPem, /BEGIN CERTIFICATE/);
  assert.notEqual(ready.caPem, ready.otherCaPem);

  const started = await call({ id: 1, cmd: 'start', name: 'gw1', script: { status: { responseType: 1 } } });
  assert.deepEqual(started, { id: 1, ok: true, port: started.port, address: `127.0.0.1:${started.port}` });
  const ping = await exchange(started.port, 2, '{}', { ca: ready.caPem });
  assert.deepEqual(ping.answer, { type: 1, text: '{}' });
  const recs = await call({ id: 2, cmd: 'requests', name: 'gw1' });
  assert.deepEqual([recs.ok, recs.requests.length, recs.requests[0].body, recs.maxConcurrentStatus], [true, 1, {}, 1]);
  assert.deepEqual(await call({ id: 3, cmd: 'start', name: 'gw1' }),
    { id: 3, ok: false, error: 'gateway "gw1" is already running' });
  assert.deepEqual(await call({ id: 4, cmd: 'stop', name: 'gw1' }), { id: 4, ok: true });
  assert.deepEqual(await call({ id: 5, cmd: 'reset', name: 'gw1' }),
    { id: 5, ok: false, error: 'no gateway named "gw1"' });

  child.stdin.end();
  const r = await done;
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(lines, [], 'nothing else on stdout');
});
