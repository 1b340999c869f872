'use strict';
// The control server of a running GatewayClient: a JSON API, streams of
// server-sent events, Prometheus metrics, a PAC file and the dashboard page,
// over node:http. It reads the client through its public methods only and
// changes it through lockGateway, unlockGateway, setProxyRules and
// closeConnection.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { Guard, isLoopbackHost } = require('./guard');
const { PingHistory, TrafficSampler, Ring } = require('./history');
const metrics = require('./metrics');
const pac = require('./pac');

const PAGE = fs.readFileSync(path.join(__dirname, 'dashboard.html'));
const BODY_LIMIT = 64 * 1024;
const LOG_LINES = 200;
// A stream whose reader falls this far behind misses events rather than
// making the server hold them.
const STREAM_BACKLOG = 1024 * 1024;
const KEEPALIVE_MS = 15000;
const STREAM_CONNECTIONS = 500;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Control bytes as \xNN, so that a line shown anywhere is one line and
// cannot carry terminal escapes; the engine escapes what peers sent, this
// covers the rest.
function escapeLine(text) {
  return String(text).replace(/[\x00-\x1f\x7f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

function byName(a, b) {
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

function sendJSON(res, status, value, extra = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    ...extra,
  });
  res.end(body);
}

function sendText(res, type, text) {
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text), 'Cache-Control': 'no-store' });
  res.end(text);
}

// The engine's errors are not Error objects: keep their message and code.
function engineError(err) {
  return err && typeof err.message === 'string' ? err.message : String(err);
}

// "ip:port" or "[ip6]:port" -> { host, port }.
function splitAddress(address) {
  const m = /^\[?([^\]]*?)\]?:(\d+)$/.exec(address || '');
  return m ? { host: m[1], port: Number(m[2]) } : null;
}

class ControlServer {
  // See index.d.ts (ControlOptions) for the options.
  constructor(client, options = {}) {
    if (!client || typeof client.getStatus !== 'function') throw new TypeError('serve: a GatewayClient is needed');
    const { host = '127.0.0.1', port = 0, secret, http: httpProxy = false, bypass = [], block = [], locked = null } = options;
    if (secret !== undefined && (typeof secret !== 'string' || secret === '')) {
      throw new TypeError('serve: secret must be a non-empty string');
    }
    if (secret === undefined && !isLoopbackHost(host)) {
      throw new Error(`serve: a control port on ${host} needs a secret; without one it listens on loopback only`);
    }
    this.client = client;
    this.host = host;
    this.port = port;
    this.guard = new Guard(secret);
    this.httpProxy = httpProxy === true;
    this.rules = { bypass: [...bypass], block: [...block] };
    this.locked = locked || null;
    this.bodyLimit = options.bodyLimit || BODY_LIMIT;
    this.history = new PingHistory();
    this.logs = new Ring(LOG_LINES);
    this.streams = new Set();
    this.sampler = new TrafficSampler(() => this.stats(), (s) => this.onTraffic(s));
    this.server = http.createServer((req, res) => this.handle(req, res));
    // The selection made inside connectGateways is reported to no callback:
    // the history starts with it.
    try {
      this.history.add(client.getStatus().gatewaysStatus);
    } catch {}
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, () => {
        this.server.removeListener('error', reject);
        this.keepalive = setInterval(() => this.broadcast(null, null), KEEPALIVE_MS);
        this.keepalive.unref();
        resolve(this);
      });
    });
  }

  get address() {
    const a = this.server.address();
    return a ? { host: a.address, port: a.port, family: a.family } : null;
  }

  get url() {
    const a = this.address;
    if (!a) return null;
    return `http://${a.family === 'IPv6' || a.family === 6 ? `[${a.host}]` : a.host}:${a.port}/`;
  }

  // Feed of the client's onReselect: the ping history and the stream.
  reselect(event) {
    this.history.addSelection(event);
    this.broadcast('reselect', { time: new Date(), from: event.from, to: event.to,
      gatewaysStatus: [...(event.gatewaysStatus || [])].sort(byName), inUse: this.inUse(event.to) });
  }

  // Feed of the client's onLog.
  log(level, message, time = new Date()) {
    const line = { time, level, message: escapeLine(message) };
    this.logs.push(line);
    this.broadcast('log', line);
  }

  close() {
    this.sampler.stop();
    clearInterval(this.keepalive);
    for (const res of this.streams) res.end();
    this.streams.clear();
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      if (typeof this.server.closeAllConnections === 'function') this.server.closeAllConnections();
    });
  }

  // --- reading the client -------------------------------------------------

  stats() {
    try {
      return this.client.getProxyStats();
    } catch {
      return null;
    }
  }

  inUse(active) {
    return this.locked || active || null;
  }

  state() {
    const st = this.client.getStatus();
    const inUse = this.inUse(st.activeGatewayName);
    const gateways = [...(st.gatewaysStatus || [])].sort(byName).map((g) => ({
      ...g, inUse: g.name === inUse, locked: g.name === this.locked, history: this.history.samples(g.name),
    }));
    return {
      status: st,
      inUse,
      locked: this.locked,
      gateways,
      rules: this.rules,
      http: this.httpProxy,
      selections: this.history.selections,
      traffic: this.sampler.list(),
    };
  }

  // --- streams --------------------------------------------------------------

  // event null: a comment that keeps idle connections open.
  broadcast(event, data) {
    if (this.streams.size === 0) return;
    const chunk = event === null ? ': keepalive\n\n' : `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of this.streams) {
      if (res.writableLength < STREAM_BACKLOG) res.write(chunk);
    }
  }

  onTraffic(sample) {
    let connections = [];
    try {
      connections = this.client.getConnections();
    } catch {}
    // Thousands of relays would make each second's event megabytes: the
    // page shows the oldest ones and the count.
    this.broadcast('traffic', { ...sample, connectionCount: connections.length, connections: connections.slice(0, STREAM_CONNECTIONS) });
  }

  openStream(req, res) {
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      'X-Accel-Buffering': 'no',
    });
    res.write(': gateway client events\n\n');
    for (const line of this.logs.list()) res.write(`event: log\ndata: ${JSON.stringify(line)}\n\n`);
    this.streams.add(res);
    this.sampler.start();
    const done = () => {
      this.streams.delete(res);
      if (this.streams.size === 0) this.sampler.stop();
    };
    // The response's close is the connection's: the request's own may come
    // as soon as its (empty) body has been read.
    res.on('close', done);
  }

  // --- requests ---------------------------------------------------------------

  async handle(req, res) {
    try {
      const url = new URL(req.url, 'http://control.invalid');
      const route = this.route(req.method, url.pathname);
      const refusal = this.guard.check(req, { open: route.open === true });
      if (refusal) throw new HttpError(refusal[0], refusal[1]);
      if (route.allow && !route.allow.includes(req.method)) {
        throw new HttpError(405, `${req.method} is not allowed on ${url.pathname}`);
      }
      const body = route.body ? await this.readBody(req) : undefined;
      await route.run(req, res, body);
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500;
      if (!res.headersSent) {
        // A client still sending a body it was refused for is not read further.
        sendJSON(res, status, { error: err instanceof HttpError ? err.message : 'internal error' },
          req.complete ? {} : { Connection: 'close' });
      } else {
        res.destroy();
      }
    }
  }

  route(method, pathname) {
    const routes = {
      '/': { open: true, allow: ['GET', 'HEAD'], run: (q, r) => {
        r.writeHead(200, {
          'Content-Type': 'text/html; charset=utf-8',
          'Content-Length': PAGE.length,
          'Cache-Control': 'no-store',
          // Nothing from elsewhere: the page is all inline.
          'Content-Security-Policy': "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            + "connect-src 'self'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
          'X-Frame-Options': 'DENY',
          'Referrer-Policy': 'no-referrer',
        });
        r.end(q.method === 'HEAD' ? undefined : PAGE);
      } },
      '/api/status': { allow: ['GET'], run: (q, r) => sendJSON(r, 200, this.state()) },
      '/api/stats': { allow: ['GET'], run: (q, r) => sendJSON(r, 200, this.stats()) },
      '/api/connections': { allow: ['GET'], run: (q, r) => sendJSON(r, 200, this.client.getConnections()) },
      '/api/lock': { allow: ['GET', 'PUT', 'DELETE'], body: method === 'PUT', run: (q, r, b) => this.lock(q, r, b) },
      '/api/rules': { allow: ['GET', 'PUT'], body: method === 'PUT', run: (q, r, b) => this.setRules(q, r, b) },
      '/api/events': { allow: ['GET'], run: (q, r) => this.openStream(q, r) },
      '/metrics': { allow: ['GET'], run: (q, r) => this.metrics(r) },
      '/proxy.pac': { allow: ['GET'], run: (q, r) => this.pac(q, r) },
    };
    if (routes[pathname]) return routes[pathname];
    const m = /^\/api\/connections\/([^/]+)$/.exec(pathname);
    if (m) return { allow: ['DELETE'], run: (q, r) => this.closeConnection(r, m[1]) };
    return { run: () => { throw new HttpError(404, `no such path: ${escapeLine(pathname)}`); } };
  }

  readBody(req) {
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    // A form on another site can post text/plain without asking first; JSON
    // it cannot.
    if (type !== 'application/json') return Promise.reject(new HttpError(415, 'the body must be application/json'));
    const declared = Number(req.headers['content-length']);
    if (declared > this.bodyLimit) return Promise.reject(new HttpError(413, `the body is larger than ${this.bodyLimit} bytes`));
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      let failed = false;
      req.on('data', (c) => {
        if (failed) return;
        size += c.length;
        if (size > this.bodyLimit) {
          failed = true;
          reject(new HttpError(413, `the body is larger than ${this.bodyLimit} bytes`));
          return;
        }
        chunks.push(c);
      });
      req.on('error', (e) => { failed = true; reject(e); });
      req.on('end', () => {
        if (failed) return;
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        } catch {
          reject(new HttpError(400, 'the body is not JSON'));
        }
      });
    });
  }

  // --- changes ----------------------------------------------------------------

  lock(req, res, body) {
    if (req.method === 'GET') return sendJSON(res, 200, { locked: this.locked });
    if (req.method === 'DELETE') {
      try {
        if (typeof this.client.unlockGateway === 'function') this.client.unlockGateway();
      } catch (err) {
        throw new HttpError(409, engineError(err));
      }
      this.locked = null;
    } else {
      const name = body && body.gateway;
      if (typeof name !== 'string' || name === '') throw new HttpError(400, 'expected {"gateway": NAME}');
      const st = this.client.getStatus();
      if (!(st.gatewaysStatus || []).some((g) => g.name === name)) {
        throw new HttpError(404, `no gateway named ${escapeLine(name)}`);
      }
      try {
        this.client.lockGateway(name);
      } catch (err) {
        throw new HttpError(409, engineError(err));
      }
      this.locked = name;
    }
    const inUse = this.inUse(this.client.getStatus().activeGatewayName);
    this.broadcast('lock', { locked: this.locked, inUse });
    return sendJSON(res, 200, { locked: this.locked, inUse });
  }

  setRules(req, res, body) {
    if (req.method === 'GET') return sendJSON(res, 200, this.rules);
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw new HttpError(400, 'expected {"bypass": [...], "block": [...]}');
    const extra = Object.keys(body).filter((k) => k !== 'bypass' && k !== 'block');
    if (extra.length) throw new HttpError(400, `unknown field ${escapeLine(extra[0])}`);
    const rules = { bypass: body.bypass ?? [], block: body.block ?? [] };
    for (const [k, v] of Object.entries(rules)) {
      if (!Array.isArray(v) || v.some((p) => typeof p !== 'string')) throw new HttpError(400, `${k} must be an array of strings`);
    }
    try {
      this.client.setProxyRules(rules);
    } catch (err) {
      // The client checked the patterns and kept its lists: so does this.
      throw new HttpError(400, escapeLine(engineError(err)));
    }
    this.rules = { bypass: [...rules.bypass], block: [...rules.block] };
    this.broadcast('rules', this.rules);
    return sendJSON(res, 200, this.rules);
  }

  closeConnection(res, text) {
    if (!/^\d{1,15}$/.test(text)) throw new HttpError(400, 'a connection id is a non-negative whole number');
    const id = Number(text);
    if (!this.client.closeConnection(id)) throw new HttpError(404, `no live connection ${id}`);
    sendJSON(res, 200, { closed: id });
  }

  // --- other formats ----------------------------------------------------------

  metrics(res) {
    sendText(res, metrics.CONTENT_TYPE, metrics.render({
      stats: this.stats(),
      status: this.client.getStatus(),
      selections: this.history.selections,
      switches: this.history.switches,
      locked: this.locked,
    }));
  }

  pac(req, res) {
    const proxy = splitAddress(this.client.getStatus().proxyAddress);
    if (!proxy) throw new HttpError(503, 'the proxy is not running');
    let { host } = proxy;
    // A proxy on every address is reached at the name this request used.
    if (host === '0.0.0.0' || host === '::') {
      const m = /^\[?([0-9A-Za-z.:-]+?)\]?(?::\d+)?$/.exec(req.headers.host || '');
      host = m && m[1] ? m[1] : '127.0.0.1';
    }
    sendText(res, pac.CONTENT_TYPE, pac.render({ ...this.rules, proxyHost: host, proxyPort: proxy.port, http: this.httpProxy }));
  }
}

module.exports = { ControlServer, escapeLine };
