'use strict';
// The control server against a real client: a proxy with two emulator
// gateways, traffic through it on loopback, and the server's API, streams,
// metrics and PAC file read back as a monitoring tool, a browser's PAC
// engine and a hostile page would read them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const { GatewayClient } = require('../../index.js');
const { serve } = require('../../control');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { startProxyOnFreePort } = require('./helpers/ports.js');
const { runCommand, startCommand, sleep } = require('./helpers/child-process.js');

const CLI = path.join(__dirname, '..', '..', 'bin', 'gwclient.js');
const certs = sharedCerts();
const BYPASS = ['localhost', '*.lan', '.corp', '10.0.0.0/8', 'fd00::/8'];
const BLOCK = ['blocked.lan'];

let fast;
let slow;
let client;
let control;
let proxyPort;
let source;

// A destination that sends 4 KiB every 50 ms to whoever connects, and
// echoes what it gets: a live connection whose bytes keep growing.
function startSource() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    const timer = setInterval(() => s.write(Buffer.alloc(4096, 0x61)), 50);
    s.on('data', (d) => s.write(d));
    s.on('close', () => { clearInterval(timer); sockets.delete(s); });
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  })));
}

function until(check, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  return (async () => {
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  })();
}

// One request to the control port with any headers (fetch would not send
// a Host of our choosing); resolves with { status, headers, body, json }.
function request(method, pathname, { headers = {}, body, port = control.address.port } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch {}
        resolve({ status: res.statusCode, headers: res.headers, body: text, json });
      });
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('request timed out')));
    req.end(body);
  });
}

const jsonBody = (value) => ({ headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });

// Relays `bytes` up through the proxy to the source and reads as many back;
// resolves once the proxy has seen the connection end.
async function relay(host, bytes) {
  const { socket, reply } = await socks.connect(proxyPort, host, source.port);
  assert.equal(reply[1], 0, `SOCKS5 reply for ${host}`);
  socket.write(Buffer.alloc(bytes, 0x62));
  await socks.readExactly(socket, bytes);
  socket.destroy();
}

test.before(async () => {
  fast = new GatewayEmulator({ name: 'fast', certs });
  slow = new GatewayEmulator({ name: 'slow', certs, script: { status: { delayMs: 60 } } });
  await Promise.all([fast.start(), slow.start()]);
  source = await startSource();
  client = new GatewayClient({ logLevel: 3, onLog: (level, message, time) => control && control.log(level, message, time) });
  await client.connectGateways({
    gateways: [{ name: 'fast', address: fast.address }, { name: 'slow', address: slow.address }],
    caCert: certs.caPem,
    pingTimeoutMs: 2000,
    reselectIntervalMs: 200,
    onReselect: (ev) => control && control.reselect(ev),
  });
  proxyPort = await startProxyOnFreePort(client, { http: true, bypass: BYPASS, block: BLOCK });
  control = await serve(client, { http: true, bypass: BYPASS, block: BLOCK });
});

test.after(async () => {
  if (control) await control.close();
  if (client) await client.close();
  await Promise.all([fast && fast.stop(), slow && slow.stop(), source && source.close()]);
});

// A strict reading of the text format: HELP and TYPE before a family's
// samples, one family in one block, names and label sets well formed,
// counters named *_total. Returns { name: { type, samples: [[labels, value]] } }.
function parseExposition(text) {
  assert.ok(text.endsWith('\n'), 'ends with a line end');
  const families = {};
  let current = null;
  const name = '[a-zA-Z_:][a-zA-Z0-9_:]*';
  const label = '[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\\\\n]|\\\\[\\\\"n])*"';
  const sample = new RegExp(`^(${name})(\\{(?:${label}(?:,${label})*)?\\})? (-?[0-9.e+-]+|NaN|[+-]Inf)$`);
  for (const line of text.slice(0, -1).split('\n')) {
    let m;
    if ((m = new RegExp(`^# HELP (${name}) \\S.*$`).exec(line))) {
      assert.ok(!families[m[1]], `${m[1]} appears once`);
      current = families[m[1]] = { type: null, samples: [] };
    } else if ((m = new RegExp(`^# TYPE (${name}) (counter|gauge)$`).exec(line))) {
      assert.ok(current && families[m[1]] === current && current.type === null, `TYPE of ${m[1]} follows its HELP`);
      current.type = m[2];
      if (m[2] === 'counter') assert.match(m[1], /_total$/);
    } else if ((m = sample.exec(line))) {
      assert.ok(current && families[m[1]] === current && current.type, `sample ${line} inside its family`);
      const labels = {};
      for (const [, k, v] of (m[2] || '').matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) labels[k] = v;
      current.samples.push([labels, Number(m[3])]);
    } else {
      assert.fail(`not a line of the text format: ${JSON.stringify(line)}`);
    }
  }
  return families;
}

test('/metrics parses strictly and with a Prometheus parser, and its counters are getProxyStats()', async () => {
  await relay('127.0.0.1', 3000); // through the gateway in use
  await relay('localhost', 5000); // bypassed: straight out
  await until(() => client.getProxyStats().active === 0, 10000, 'the relays to end');
  await until(async () => (await request('GET', '/api/status')).json.selections >= 1, 10000, 'a selection');
  const res = await request('GET', '/metrics');
  const stats = client.getProxyStats();
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');

  const families = parseExposition(res.body);
  const value = (fam, labels) => {
    const hit = families[fam].samples.find(([l]) => Object.entries(labels).every(([k, v]) => l[k] === v));
    assert.ok(hit, `${fam} ${JSON.stringify(labels)}`);
    return hit[1];
  };
  assert.ok(stats.direct.bytesUp >= 5000 && stats.gateways.fast.bytesUp >= 3000, JSON.stringify(stats));
  assert.equal(value('gwclient_proxy_bytes_total', { route: 'direct', direction: 'up' }), stats.direct.bytesUp);
  assert.equal(value('gwclient_proxy_bytes_total', { route: 'direct', direction: 'down' }), stats.direct.bytesDown);
  const tunnels = Object.values(stats.gateways);
  assert.equal(value('gwclient_proxy_bytes_total', { route: 'tunnel', direction: 'up' }), tunnels.reduce((a, g) => a + g.bytesUp, 0));
  assert.equal(value('gwclient_proxy_bytes_total', { route: 'tunnel', direction: 'down' }), tunnels.reduce((a, g) => a + g.bytesDown, 0));
  const sumUp = families.gwclient_proxy_bytes_total.samples.filter(([l]) => l.direction === 'up').reduce((a, [, v]) => a + v, 0);
  assert.equal(sumUp, stats.bytesUp);
  for (const [name, g] of Object.entries(stats.gateways)) {
    assert.equal(value('gwclient_gateway_bytes_total', { gateway: name, direction: 'up' }), g.bytesUp);
    assert.equal(value('gwclient_gateway_bytes_total', { gateway: name, direction: 'down' }), g.bytesDown);
    assert.equal(value('gwclient_gateway_tunnels_total', { gateway: name }), g.tunnels);
  }
  assert.equal(value('gwclient_proxy_connections_total', { route: 'direct' }), stats.direct.connections);
  assert.equal(value('gwclient_proxy_active_connections', {}), 0);
  assert.equal(value('gwclient_proxy_refused_total', {}), stats.refused);
  assert.equal(value('gwclient_gateway_in_use', { gateway: 'fast' }), 1);
  assert.equal(value('gwclient_gateway_in_use', { gateway: 'slow' }), 0);
  assert.equal(value('gwclient_gateway_available', { gateway: 'slow' }), 1);
  assert.ok(value('gwclient_gateway_ping_seconds', { gateway: 'slow' }) >= 0.05);
  assert.ok(value('gwclient_selections_total', {}) >= 1);

  // The same text through a published parser.
  const parse = require('parse-prometheus-text-format');
  const parsed = parse(res.body);
  const bytes = parsed.find((f) => f.name === 'gwclient_gateway_bytes_total');
  assert.equal(bytes.type, 'COUNTER');
  assert.equal(Number(bytes.metrics.find((m) => m.labels.gateway === 'fast' && m.labels.direction === 'down').value),
    stats.gateways.fast.bytesDown);
});

async function pacResolver() {
  const { createPacResolver } = await import('pac-resolver');
  const { QuickJS } = await import('quickjs-wasi');
  const qjs = await QuickJS.create({ wasm: fs.readFileSync(require.resolve('quickjs-wasi/quickjs.wasm')) });
  const res = await request('GET', '/proxy.pac');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/x-ns-proxy-autoconfig');
  // No DNS: a PAC that asked for a name's address would fail the test.
  const noDns = () => { throw new Error('the PAC file asked for DNS'); };
  return createPacResolver(qjs, res.body, { sandbox: { dnsResolve: noDns, isResolvable: noDns, isInNet: noDns } });
}

test('/proxy.pac sends bypassed names and networks DIRECT and the rest to the proxy, and follows the lists', async (t) => {
  const via = `SOCKS5 127.0.0.1:${proxyPort}; PROXY 127.0.0.1:${proxyPort}`;
  let find = await pacResolver();
  const cases = [
    ['http://localhost:8080/', 'DIRECT'],
    ['http://LocalHost./', 'DIRECT'],
    ['https://printer.lan/', 'DIRECT'],
    ['http://lan/', via], // *.lan is below it only
    ['http://corp/', 'DIRECT'],
    ['http://a.b.corp/', 'DIRECT'],
    ['http://10.20.30.40/', 'DIRECT'],
    ['http://11.0.0.1/', via],
    ['http://[fd00::1]/', 'DIRECT'],
    ['http://[fe80::1]/', via],
    ['http://blocked.lan/', via], // block wins: the proxy refuses it
    ['https://example.org/', via],
  ];
  for (const [url, want] of cases) assert.equal(await find(url), want, url);

  const put = await request('PUT', '/api/rules', jsonBody({ bypass: ['example.org'] }));
  assert.equal(put.status, 200);
  t.after(() => request('PUT', '/api/rules', jsonBody({ bypass: BYPASS, block: BLOCK })));
  find = await pacResolver();
  assert.equal(await find('https://example.org/'), 'DIRECT');
  assert.equal(await find('http://localhost/'), via);
});

test('the event stream carries traffic with live connections, selections and escaped log lines; close and lock act', async (t) => {
  const events = [];
  const streamReq = http.get({ host: '127.0.0.1', port: control.address.port, path: '/api/events' });
  const res = await new Promise((resolve, reject) => streamReq.on('response', resolve).on('error', reject));
  t.after(() => streamReq.destroy());
  assert.equal(res.headers['content-type'], 'text/event-stream; charset=utf-8');
  let buf = '';
  res.setEncoding('utf8');
  res.on('data', (d) => {
    buf += d;
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      const type = /^event: (.*)$/m.exec(block);
      const data = /^data: (.*)$/m.exec(block);
      if (type && data) events.push({ type: type[1], data: JSON.parse(data[1]) });
    }
  });
  const seen = (type, pred = () => true) => until(() => events.find((e) => e.type === type && pred(e.data)), 10000, type);

  // A live connection through the gateway: its bytes grow from one second's
  // event to the next.
  const { socket } = await socks.connect(proxyPort, '127.0.0.1', source.port);
  // The proxy's close arrives as the end of the stream (or a reset).
  const closed = new Promise((resolve) => { socket.once('end', resolve); socket.once('close', resolve); });
  socket.on('error', () => {});
  socket.resume();
  const live = (e) => e.connections.find((c) => c.route === 'tunnel' && c.gateway === 'fast' && c.destination === `127.0.0.1:${source.port}`);
  const first = live((await seen('traffic', (d) => live(d) && live(d).bytesDown > 0)).data);
  const later = await seen('traffic', (d) => live(d) && live(d).bytesDown > first.bytesDown);
  assert.ok(later.data.gateways.fast.down > 0, JSON.stringify(later.data));

  const reselect = await seen('reselect');
  assert.deepEqual(reselect.data.gatewaysStatus.map((s) => s.name), ['fast', 'slow']);
  assert.equal(reselect.data.inUse, 'fast');
  const status = (await request('GET', '/api/status')).json;
  assert.ok(status.gateways.every((g) => g.history.length >= 2 && g.history.length <= 300), JSON.stringify(status.gateways));

  control.log(2, 'evil\x1b[2J\r\nforged line\x00');
  const log = await seen('log', (d) => d.message.startsWith('evil'));
  assert.equal(log.data.message, 'evil\\x1b[2J\\x0d\\x0aforged line\\x00');

  // Closing through the API ends the client's connection.
  assert.equal((await request('DELETE', `/api/connections/${first.id}`)).status, 200);
  await closed;
  // The client sees the close before its relay has left the list.
  for (let i = 0; i < 100; i++) {
    const live = (await request('GET', '/api/connections')).json;
    if (!live.some((c) => c.id === first.id)) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const gone = await request('DELETE', `/api/connections/${first.id}`);
  assert.deepEqual([gone.status, gone.json], [404, { error: `no live connection ${first.id}` }]);

  // Lock moves the next tunnel to the other gateway, unlock brings it back.
  const lock = await request('PUT', '/api/lock', jsonBody({ gateway: 'slow' }));
  assert.deepEqual([lock.status, lock.json], [200, { locked: 'slow', inUse: 'slow' }]);
  await seen('lock', (d) => d.locked === 'slow');
  slow.resetRecords();
  await relay('127.0.0.1', 100);
  assert.deepEqual(slow.requests.filter((q) => q.type === 0).map((q) => q.body.dst_port), [source.port]);
  const unlock = await request('DELETE', '/api/lock');
  assert.deepEqual([unlock.status, unlock.json], [200, { locked: null, inUse: 'fast' }]);
  fast.resetRecords();
  slow.resetRecords();
  await relay('127.0.0.1', 100);
  assert.equal(fast.requests.filter((q) => q.type === 0).length, 1);
  assert.equal(slow.requests.filter((q) => q.type === 0).length, 0);
});

test('bad input gets a 4xx JSON error and changes nothing', async () => {
  const before = (await request('GET', '/api/status')).json;
  const cases = [
    ['DELETE', '/api/connections/abc', {}, 400, 'a connection id is a non-negative whole number'],
    ['DELETE', '/api/connections/99999999', {}, 404, 'no live connection 99999999'],
    ['PUT', '/api/lock', jsonBody({ gateway: 'nowhere' }), 404, 'no gateway named nowhere'],
    ['PUT', '/api/lock', jsonBody({ name: 'fast' }), 400, 'expected {"gateway": NAME}'],
    ['PUT', '/api/lock', { headers: { 'Content-Type': 'application/json' }, body: '{"gateway":' }, 400, 'the body is not JSON'],
    ['PUT', '/api/rules', jsonBody({ bypass: ['ok.lan', 'bad pattern'] }), 400, "value 'bypass' has a bad pattern 'bad pattern'"],
    ['PUT', '/api/rules', jsonBody({ bypass: 'x.lan' }), 400, 'bypass must be an array of strings'],
    ['PUT', '/api/rules', jsonBody({ allow: [] }), 400, 'unknown field allow'],
    ['PUT', '/api/rules', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ bypass: ['x'.repeat(70000)] }) },
      413, 'the body is larger than 65536 bytes'],
    ['POST', '/api/status', jsonBody({}), 405, 'POST is not allowed on /api/status'],
    ['GET', '/nothing', {}, 404, 'no such path: /nothing'],
  ];
  for (const [method, p, opts, status, error] of cases) {
    const res = await request(method, p, opts);
    assert.deepEqual([res.status, res.json], [status, { error }], `${method} ${p}`);
    assert.match(res.headers['content-type'], /^application\/json/);
  }
  // A body without a length, larger than the cap, is cut off too.
  const chunked = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: control.address.port, method: 'PUT', path: '/api/rules',
      headers: { 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' } }, resolve);
    req.on('error', reject);
    req.write('{"bypass":["');
    for (let i = 0; i < 20; i++) req.write('y'.repeat(8192));
    req.end('"]}');
  });
  assert.equal(chunked.statusCode, 413);
  chunked.resume();

  const after = (await request('GET', '/api/status')).json;
  assert.deepEqual([after.rules, after.locked], [before.rules, before.locked]);
  assert.deepEqual(after.rules, { bypass: BYPASS, block: BLOCK });
});

test('security: foreign Host, cross-origin changes, missing or wrong secret, non-loopback bind; each refused, nothing changed', async (t) => {
  const SECRET = 'c0ntrol-Secret-42';
  const guarded = await serve(client, { secret: SECRET, bypass: BYPASS, block: BLOCK });
  t.after(() => guarded.close());
  const port = guarded.address.port;
  const lockSlow = jsonBody({ gateway: 'slow' });
  const withHeaders = (opts, headers) => ({ ...opts, headers: { ...opts.headers, ...headers } });
  const cases = [
    // Without a secret: only loopback names (DNS rebinding), only same-origin changes.
    ['GET', '/api/status', { headers: { Host: 'rebind.example:8080' } }, control, 403, 'the Host header must name a loopback address or localhost'],
    ['GET', '/', { headers: { Host: 'rebind.example' } }, control, 403, 'the Host header must name a loopback address or localhost'],
    ['PUT', '/api/lock', withHeaders(lockSlow, { Host: 'rebind.example' }), control, 403, 'the Host header must name a loopback address or localhost'],
    ['PUT', '/api/lock', withHeaders(lockSlow, { Origin: 'http://evil.example' }), control, 403, 'cross-origin requests may not change anything'],
    ['DELETE', '/api/lock', { headers: { 'Sec-Fetch-Site': 'cross-site' } }, control, 403, 'cross-origin requests may not change anything'],
    ['PUT', '/api/rules', { headers: { 'Content-Type': 'text/plain' }, body: '{"bypass":[]}' }, control, 415, 'the body must be application/json'],
    // With a secret: every request but the page carries it.
    ['GET', '/api/status', {}, guarded, 401, 'a bearer token is required (Authorization: Bearer SECRET)'],
    ['GET', '/metrics', { headers: { Authorization: 'Bearer wrong-secret' } }, guarded, 401, 'a bearer token is required (Authorization: Bearer SECRET)'],
    ['GET', '/api/events', { headers: { Authorization: `Bearer ${SECRET}x` } }, guarded, 401, 'a bearer token is required (Authorization: Bearer SECRET)'],
    ['PUT', '/api/lock', withHeaders(lockSlow, { Authorization: `Basic ${SECRET}` }), guarded, 401, 'a bearer token is required (Authorization: Bearer SECRET)'],
    ['PUT', '/api/rules', jsonBody({ bypass: [] }), guarded, 401, 'a bearer token is required (Authorization: Bearer SECRET)'],
    ['PUT', '/api/lock', withHeaders(lockSlow, { Authorization: `Bearer ${SECRET}`, Origin: 'http://evil.example' }), guarded, 403, 'cross-origin requests may not change anything'],
  ];
  for (const [method, p, opts, server, status, error] of cases) {
    const res = await request(method, p, { ...opts, port: server.address.port });
    assert.deepEqual([res.status, res.json], [status, { error }], `${method} ${p} ${JSON.stringify(opts.headers)}`);
    assert.ok(!res.body.includes(SECRET) && !JSON.stringify(res.headers).includes(SECRET));
  }
  const state = (await request('GET', '/api/status')).json;
  assert.deepEqual([state.locked, state.inUse, state.rules], [null, 'fast', { bypass: BYPASS, block: BLOCK }]);

  // The right secret opens everything; a foreign Host is then no reason to refuse.
  const ok = await request('GET', '/api/status', { port, headers: { Authorization: `Bearer ${SECRET}`, Host: 'gw-box.example:9000' } });
  assert.equal(ok.status, 200);
  assert.ok(!ok.body.includes(SECRET));
  // The page itself asks for the secret, so it is served without one, and holds none.
  const page = await request('GET', '/', { port });
  assert.equal(page.status, 200);
  assert.ok(!page.body.includes(SECRET));
  assert.match(page.headers['content-security-policy'], /default-src 'none'/);

  // A non-loopback address without a secret is refused before listening,
  // by the module and by the command line.
  await assert.rejects(serve(client, { host: '0.0.0.0' }), /serve: a control port on 0\.0\.0\.0 needs a secret/);
  await assert.rejects(serve(client, { host: '::' }), /needs a secret/);
  const cli = await runCommand(process.execPath, [CLI, 'proxy', '--gateway', `fast=${fast.address}`, '--control', '0.0.0.0:0'], { deadlineMs: 20000 });
  assert.equal(cli.code, 64, cli.stderr);
  assert.equal(cli.stderr, "gwclient: usage: --control: 0.0.0.0 is not a loopback address; another address needs --control-secret FILE\n"
    + "Try 'gwclient --help' for more information.\n");
});

test('gwclient proxy --json --control with a secret: one control line, the API behind the secret, the secret never printed', async (t) => {
  const SECRET = 'cli-secret-93b1';
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'gwclient-control-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'ca.pem'), certs.caPem);
  fs.writeFileSync(path.join(dir, 'secret'), `${SECRET}\n`);
  const cli = startCommand(process.execPath, [CLI, 'proxy', '--json', '--gateway', `fast=${fast.address}`, '--ca', path.join(dir, 'ca.pem'),
    '--listen', '0', '--control', '127.0.0.1:0', '--control-secret', path.join(dir, 'secret')], { deadlineMs: 30000 });
  t.after(() => cli.stop('SIGKILL'));
  const line = JSON.parse((await cli.waitFor(/^\{"event":"control".*\}$/))[0]);
  assert.deepEqual(Object.keys(line), ['event', 'time', 'url']);
  const port = Number(/^http:\/\/127\.0\.0\.1:(\d+)\/$/.exec(line.url)[1]);
  assert.equal((await request('GET', '/api/status', { port })).status, 401);
  const ok = await request('GET', '/api/status', { port, headers: { Authorization: `Bearer ${SECRET}` } });
  assert.deepEqual([ok.status, ok.json.gateways.map((g) => g.name), ok.json.inUse], [200, ['fast'], 'fast']);
  const exit = await cli.stop('SIGTERM');
  assert.equal(exit.code, 0, exit.stderr);
  assert.ok(!exit.stdout.includes(SECRET) && !exit.stderr.includes(SECRET));
});
