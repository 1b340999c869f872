'use strict';
// A scriptable gateway server for tests: it speaks the gateway wire protocol
// (6-byte header: 16-bit big-endian type, 32-bit big-endian length; JSON body)
// over TLS, one exchange per connection, and after a successful connect answer
// carries the tunnel on the same connection, inside TLS or in plain TCP.
//
// It is written from the protocol alone, sharing no code with the client, so a
// misreading of the protocol on one side cannot hide in code both sides use.
//
// TLS runs over a Duplex that this file controls (see Exchange) so that the
// switch to plain TCP after a "stop_tls" answer is exact to the byte: the TLS
// layer is fed raw bytes only until the request is read, and the answer's TLS
// record can be written together with plain bytes in one TCP write.
//
// Usage:
//   const gw = new GatewayEmulator({ name: 'gw1', cert: 'default', script });
//   const port = await gw.start();     // gw.address is "127.0.0.1:port"
//   gw.setScript({ status: { mode: 'silent' } });
//   gw.requests                        // [{ type, body, at, servername, tlsVersion, resumed }]
//   gw.maxConcurrentStatus, gw.connections, gw.handshakes, gw.resumedHandshakes,
//   gw.resetRecords()
//   gw.waiting                         // connections open that have sent no request yet
//   gw.closeWaiting()                  // ends those, as a gateway tired of waiting would
// The gateway issues TLS 1.3 session tickets (node's default) and resumes the
// sessions its clients offer; `resumed` tells whether a request's connection
// resumed one, and gw.resumedHandshakes counts those connections.
//   await gw.stop();                   // the gateway goes down, tunnels included
//
// Script (every part optional; the defaults are a healthy gateway):
//   status:  { mode: 'ok'|'silent'|'error'|'cut'|'close'|'hang'|'reset', delayMs,
//              responseType, radiusSettings, errorMessage, rawBody, rawType,
//              announceLength }
//   connect: { mode: 'ok'|'connect_error'|'auth_error'|'both'|'error'|'silent'|'close'|'cut'|'hang'|'reset',
//              stopTls, requireToken, connectError, authError, errorMessage,
//              dataAfterAnswer (base64), delayMs, responseType, rawBody, rawType }
//   radius:  { login: [answer, ...], challenge: [answer, ...] }
//              answers are used in order per kind, the last one repeating; an
//              answer is { body } | { type, body } | { error: 'text' } | { rawBody },
//              each optionally with delayMs, or with mode 'silent'|'close'|'cut'|'hang'|'reset'.
// Common to every answer: 'silent' reads the request and never answers nor
// closes; 'close' closes right after reading; 'cut' announces announceLength
// body bytes (default: body length + 16), sends fewer and keeps the connection
// open; 'hang' answers and never closes; 'reset' reads the request and aborts
// the TCP connection (RST); 'error' answers with type 3
// {"Message": errorMessage (default "gateway error"), "Code": 1};
// responseType is the type of an ordinary answer (default 0); rawType/rawBody
// replace the answer's type/body verbatim. A status answer is {} or, when
// radiusSettings is given (an object or null), {"radius_settings": ...}.
// A connect in mode 'ok' first dials dst_addr:dst_port (a failed dial answers
// {"connect_error": the error's text}), then answers {"stop_tls": stopTls} and
// relays both ways; each direction ends on its own (half-close). requireToken
// makes a missing or different "token" answer {"auth_error":"invalid token"}.
// The failure modes answer connectError (default "dial tcp: connection
// refused") and/or authError (default "invalid token").

const net = require('node:net');
const tls = require('node:tls');
const { Duplex } = require('node:stream');
const { sharedCerts } = require('./certs');

const REQUEST_CONNECT = 0;
const REQUEST_STATUS = 2;
const REQUEST_RADIUS_LOGIN = 3;
const REQUEST_RADIUS_CHALLENGE = 4;
const RESPONSE_ERROR = 3;

// A request larger than this is not something the client ever sends; refuse it
// before buffering it.
const MAX_REQUEST_BODY = 1 << 20;
const DIAL_TIMEOUT_MS = 10000;

const DEFAULT_LOGIN_ANSWER = { body: { type: 1, token: 'tok-1' } };

function header(type, length) {
  const h = Buffer.alloc(6);
  h.writeUInt16BE(type, 0);
  h.writeUInt32BE(length, 2);
  return h;
}

function delay(ms) {
  return ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve();
}

function formatAddress(host, port) {
  return net.isIPv6(host) ? `[${host}]:${port}` : `${host}:${port}`;
}

function dial(host, port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port, allowHalfOpen: true });
    const fail = (err) => {
      sock.destroy();
      reject(err);
    };
    sock.setTimeout(DIAL_TIMEOUT_MS, () => fail(new Error(`dial tcp ${formatAddress(host, port)}: i/o timeout`)));
    sock.once('error', fail);
    sock.once('connect', () => {
      sock.setTimeout(0);
      sock.removeListener('error', fail);
      sock.setNoDelay(true);
      resolve(sock);
    });
  });
}

// One accepted TCP connection: the TLS exchange and, after a successful
// connect answer, the tunnel.
class Exchange {
  constructor(emu, raw) {
    this.emu = emu;
    this.raw = raw;
    this.dest = null;
    this.closed = false;
    this.tunnel = false; // a tunnel is being opened: EOF is a half-close, not an end
    this.statusOpen = false;
    this.capture = null; // TLS output collected for one raw write
    this.detached = false; // raw bytes no longer go to the TLS layer
    this.abandoned = false; // TLS dropped after "stop_tls": nothing more goes through it
    this.plain = Buffer.alloc(0);

    raw.setNoDelay(true);
    // The TLS layer sees only what we push into this Duplex, and writes only
    // through it.
    this.inner = new Duplex({
      allowHalfOpen: true,
      read: () => {
        if (!this.detached) raw.resume();
      },
      write: (chunk, _enc, cb) => this.toRaw(chunk, cb),
      final: (cb) => {
        if (!this.abandoned) raw.end();
        cb();
      },
      destroy: (err, cb) => {
        // Once our side is ended the socket closes by itself after flushing;
        // destroying it here could drop the last tunnel bytes.
        if (!this.abandoned && !raw.writableEnded) raw.destroy();
        cb(err);
      },
    });
    this.onRawData = (chunk) => {
      if (!this.inner.push(chunk)) raw.pause();
    };
    this.onRawEnd = () => {
      if (this.tunnel) this.inner.push(null);
      else this.destroy(); // the client went away before the exchange ended
    };
    raw.on('data', this.onRawData);
    raw.on('end', this.onRawEnd);
    raw.on('error', () => this.destroy());
    raw.on('close', (hadError) => {
      // A tunnel that ended cleanly leaves the destination leg to finish its
      // last writes on its own.
      if (hadError || !this.tunnel) this.destroy();
      else if (this.abandoned) this.tls.destroy();
    });

    this.tls = new tls.TLSSocket(this.inner, { isServer: true, secureContext: emu.secureContext });
    this.tls.on('error', () => this.destroy());
    this.tls.once('secure', () => {
      emu.handshakes += 1;
      if (this.tls.isSessionReused()) emu.resumedHandshakes += 1;
    });
    this.onPlain = (chunk) => this.readRequest(chunk);
    this.tls.on('data', this.onPlain);
    this.tls.on('end', () => {
      if (!this.tunnel) this.destroy();
    });
  }

  toRaw(chunk, cb) {
    if (this.abandoned) return cb();
    if (this.capture) {
      this.capture.push(chunk);
      return cb();
    }
    if (this.raw.write(chunk)) cb();
    else this.raw.once('drain', cb);
  }

  readRequest(chunk) {
    this.plain = Buffer.concat([this.plain, chunk]);
    if (this.plain.length < 6) return;
    const type = this.plain.readUInt16BE(0);
    const length = this.plain.readUInt32BE(2);
    if (length > MAX_REQUEST_BODY) {
      process.stderr.write(`gateway emulator ${this.emu.name}: request of ${length} bytes refused\n`);
      this.destroy();
      return;
    }
    if (this.plain.length < 6 + length) return;
    this.tls.removeListener('data', this.onPlain);
    this.tls.pause();
    const bodyText = this.plain.subarray(6, 6 + length).toString('utf8');
    const rest = this.plain.subarray(6 + length);
    this.plain = null;
    let body = bodyText;
    try {
      body = JSON.parse(bodyText);
    } catch {
      // kept as text: a test may want to see exactly what arrived
    }
    this.emu.recordRequest({
      type,
      body,
      at: Date.now(),
      servername: this.tls.servername || null,
      tlsVersion: this.tls.getProtocol(),
      resumed: this.tls.isSessionReused(),
    });
    this.handle(type, body, rest).catch((err) => {
      process.stderr.write(`gateway emulator ${this.emu.name}: ${err.stack || err}\n`);
      this.destroy();
    });
  }

  async handle(type, body, rest) {
    const script = this.emu.script;
    switch (type) {
      case REQUEST_STATUS:
        return this.status(script.status || {});
      case REQUEST_CONNECT:
        return this.connect(script.connect || {}, body, rest);
      case REQUEST_RADIUS_LOGIN:
        return this.answer(this.emu.nextRadiusAnswer('login'));
      case REQUEST_RADIUS_CHALLENGE:
        return this.answer(this.emu.nextRadiusAnswer('challenge'));
      default:
        return this.answer({ mode: 'error', errorMessage: `unknown request type ${type}` });
    }
  }

  async status(s) {
    this.statusOpen = true;
    this.emu.statusBegin();
    let body = {};
    if (s.radiusSettings !== undefined) body = { radius_settings: s.radiusSettings };
    // A status that is never answered stays in progress until its connection ends.
    if (await this.answer({ ...s, body }) || s.mode === 'close') this.statusDone();
  }

  statusDone() {
    if (!this.statusOpen) return;
    this.statusOpen = false;
    this.emu.statusEnd();
  }

  async connect(c, req, rest) {
    const mode = c.mode || 'ok';
    const extra = c.dataAfterAnswer ? Buffer.from(c.dataAfterAnswer, 'base64') : null;
    const failure = {
      connect_error: { connect_error: c.connectError ?? 'dial tcp: connection refused' },
      auth_error: { auth_error: c.authError ?? 'invalid token' },
      both: {
        auth_error: c.authError ?? 'invalid token',
        connect_error: c.connectError ?? 'dial tcp: connection refused',
      },
    }[mode];
    if (failure) return this.answer({ ...c, mode: 'ok', body: failure, extra });
    if (mode !== 'ok') return this.answer({ ...c, extra });

    const token = req && typeof req === 'object' ? req.token : undefined;
    if (c.requireToken !== undefined && token !== c.requireToken) {
      return this.answer({ ...c, body: { auth_error: 'invalid token' }, extra });
    }
    // A client may send its data and half-close before it has read the answer.
    this.tunnel = true;
    await delay(c.delayMs);
    if (this.closed) return;
    let dest;
    try {
      dest = await dial(req.dst_addr, req.dst_port);
    } catch (err) {
      return this.answer({ ...c, delayMs: 0, body: { connect_error: err.message }, extra });
    }
    if (this.closed) {
      dest.destroy();
      return;
    }
    this.dest = dest;
    this.emu.track(dest);
    dest.on('error', () => this.destroy());
    dest.on('close', (hadError) => {
      if (hadError) this.destroy();
    });
    const answer = this.frame({ ...c, body: { stop_tls: !!c.stopTls } });
    if (c.stopTls) await this.startPlainTunnel(answer, extra);
    else this.startTlsTunnel(answer, extra, rest);
  }

  startTlsTunnel(answer, extra, rest) {
    // One TLS write: the answer and any extra bytes travel in the same record.
    this.tls.write(extra ? Buffer.concat([answer, extra]) : answer);
    if (rest.length) this.dest.write(rest);
    this.tls.pipe(this.dest);
    this.dest.pipe(this.tls);
  }

  async startPlainTunnel(answer, extra) {
    // From here raw bytes are tunnel data: the client sends nothing more in
    // TLS once it has asked for the connect, so nothing is lost by detaching.
    this.detached = true;
    this.raw.removeListener('data', this.onRawData);
    this.raw.removeListener('end', this.onRawEnd);
    this.raw.pause();
    this.capture = [];
    await new Promise((resolve) => this.tls.write(answer, resolve));
    if (this.closed) return;
    const record = Buffer.concat(this.capture);
    this.capture = null;
    this.abandoned = true; // no close_notify, no further record
    this.raw.write(extra ? Buffer.concat([record, extra]) : record);
    // An end that came before the switch was a half-close of the tunnel.
    if (this.raw.readableEnded) this.dest.end();
    else this.raw.pipe(this.dest);
    this.dest.pipe(this.raw);
  }

  // The bytes of one answer frame per the answer description `a`.
  frame(a) {
    let type = a.mode === 'error' ? RESPONSE_ERROR : (a.responseType ?? 0);
    if (a.rawType !== undefined) type = a.rawType;
    let body;
    if (a.rawBody !== undefined) body = Buffer.from(String(a.rawBody), 'utf8');
    else if (a.mode === 'error') body = Buffer.from(JSON.stringify({ Message: a.errorMessage ?? 'gateway error', Code: 1 }));
    else body = Buffer.from(JSON.stringify(a.body === undefined ? {} : a.body));
    if (a.mode === 'cut') {
      const announced = a.announceLength ?? body.length + 16;
      const sent = Math.max(0, Math.min(body.length, announced - 1));
      return Buffer.concat([header(type, announced), body.subarray(0, sent)]);
    }
    return Buffer.concat([header(type, body.length), body]);
  }

  // Answers per `a` and closes the connection unless the mode keeps it open.
  // Resolves true once an answer has been written.
  async answer(a) {
    const mode = a.mode || 'ok';
    if (mode === 'silent') return false;
    if (mode === 'reset') {
      this.reset();
      return false;
    }
    if (mode === 'close') {
      this.tls.end();
      return false;
    }
    await delay(a.delayMs);
    if (this.closed) return false;
    let bytes = this.frame(a);
    if (a.extra) bytes = Buffer.concat([bytes, a.extra]);
    await new Promise((resolve) => this.tls.write(bytes, resolve));
    if (this.closed) return false;
    if (mode !== 'cut' && mode !== 'hang') this.tls.end();
    return true;
  }

  // Ends the connection with a TCP reset instead of a close.
  reset() {
    if (this.closed) return;
    this.raw.resetAndDestroy();
    this.destroy();
  }

  destroy() {
    if (this.closed) return;
    this.closed = true;
    this.statusDone();
    this.tls.destroy();
    this.inner.destroy();
    this.raw.destroy();
    if (this.dest) this.dest.destroy();
  }
}

class GatewayEmulator {
  constructor({ name = 'gw', host = '127.0.0.1', port = 0, cert = 'default', certs, script, tlsVersion } = {}) {
    this.name = name;
    this.host = host;
    this.port = port;
    this.certName = cert;
    this.certs = certs || sharedCerts();
    if (!this.certs[cert] || !this.certs[cert].cert) throw new Error(`unknown certificate "${cert}"`);
    this.tlsVersion = tlsVersion;
    this.server = null;
    this.sockets = new Set();
    this.exchanges = new Set();
    this.setScript(script);
    this.resetRecords();
  }

  get address() {
    return formatAddress(this.host, this.port);
  }

  get waiting() {
    let n = 0;
    for (const ex of this.exchanges) if (ex.plain !== null && !ex.closed) n += 1;
    return n;
  }

  closeWaiting() {
    for (const ex of this.exchanges) if (ex.plain !== null && !ex.closed) ex.destroy();
  }

  // Replaces the script; the RADIUS answer lists start again from their first entry.
  setScript(script) {
    this.script = script || {};
    this.radiusNext = { login: 0, challenge: 0 };
  }

  resetRecords() {
    this.requests = [];
    this.connections = 0;
    this.handshakes = 0;
    this.resumedHandshakes = 0;
    this.statusInProgress = this.statusInProgress || 0;
    this.maxConcurrentStatus = this.statusInProgress;
  }

  recordRequest(rec) {
    this.requests.push(rec);
  }

  statusBegin() {
    this.statusInProgress += 1;
    if (this.statusInProgress > this.maxConcurrentStatus) this.maxConcurrentStatus = this.statusInProgress;
  }

  statusEnd() {
    this.statusInProgress -= 1;
  }

  nextRadiusAnswer(kind) {
    const list = (this.script.radius && this.script.radius[kind]) || [DEFAULT_LOGIN_ANSWER];
    if (!Array.isArray(list) || list.length === 0) return { body: DEFAULT_LOGIN_ANSWER.body };
    const i = Math.min(this.radiusNext[kind], list.length - 1);
    this.radiusNext[kind] += 1;
    const a = list[i] || {};
    if (a.error !== undefined) return { ...a, mode: 'error', errorMessage: String(a.error) };
    return { ...a, responseType: a.type ?? 0 };
  }

  track(sock) {
    this.sockets.add(sock);
    sock.once('close', () => this.sockets.delete(sock));
  }

  start() {
    if (this.server) return Promise.reject(new Error(`gateway ${this.name} already started`));
    const versions = this.tlsVersion ? { minVersion: this.tlsVersion, maxVersion: this.tlsVersion } : {};
    const { cert, key } = this.certs[this.certName];
    this.secureContext = tls.createSecureContext({ cert, key, ...versions });
    this.server = net.createServer({ allowHalfOpen: true, pauseOnConnect: false }, (raw) => {
      this.connections += 1;
      this.track(raw);
      const ex = new Exchange(this, raw);
      this.exchanges.add(ex);
      raw.once('close', () => this.exchanges.delete(ex));
    });
    return new Promise((resolve, reject) => {
      this.server.once('error', (err) => {
        this.server = null;
        reject(err);
      });
      this.server.listen({ host: this.host, port: this.port }, () => {
        this.server.removeAllListeners('error');
        this.server.on('error', (err) => process.stderr.write(`gateway emulator ${this.name}: ${err.message}\n`));
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  // Closes the listener and every connection, tunnels and their destination
  // legs included, as a gateway that goes down would. With { reset: true }
  // the client connections are aborted with a TCP reset instead of closed.
  stop({ reset = false } = {}) {
    const server = this.server;
    if (!server) return Promise.resolve();
    this.server = null;
    const closed = new Promise((resolve) => server.close(() => resolve()));
    for (const ex of this.exchanges) {
      if (reset) ex.reset();
      else ex.destroy();
    }
    for (const sock of this.sockets) sock.destroy();
    this.exchanges.clear();
    this.sockets.clear();
    return closed;
  }
}

module.exports = { GatewayEmulator, formatAddress };
