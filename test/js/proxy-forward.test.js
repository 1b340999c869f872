'use strict';
// Plain HTTP forwarding (absolute-form requests on the proxy port) carried
// through a gateway's tunnel, with the clients people point at an HTTP proxy:
// curl through http_proxy, and apt-get updating from a local stand-in for a
// mirror. The proxy refuses direct connections here, so whatever reaches an
// origin has crossed the emulator; the straight-out path has its own test.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const { GatewayClient } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { startProxyOnFreePort } = require('./helpers/ports');

const certs = sharedCerts();

const startProxy = (client, extra = {}) => startProxyOnFreePort(client, extra);

// An origin that records every request it gets (head, body digest, the
// status it answered) and, per connection, the raw bytes it was sent: the
// parser stops at the first request of a `Connection: close` connection and
// would not show anything the proxy let through behind it.
async function origin(handle) {
  const seen = [];
  const conns = { count: 0, raw: [] };
  const server = http.createServer((req, res) => {
    const hash = crypto.createHash('sha256');
    let length = 0;
    req.on('data', (c) => { hash.update(c); length += c.length; });
    req.on('end', () => {
      const rec = { method: req.method, url: req.url, headers: req.headers, length, sha256: hash.digest('hex') };
      seen.push(rec);
      rec.status = handle(rec, res);
    });
  });
  server.on('connection', (sock) => {
    conns.count += 1;
    const chunks = [];
    conns.raw.push(chunks);
    sock.on('data', (c) => chunks.push(c));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, port: server.address().port, seen, conns };
}

function run(cmd, args, opts = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: 120000, maxBuffer: 16 << 20, ...opts }, (err, stdout, stderr) => {
      resolve({ code: err ? (err.code ?? err.signal) : 0, stdout: String(stdout), stderr: String(stderr) });
    });
  });
}

// Headers a forwarded request must not carry to the origin.
function assertForwarded(rec) {
  assert.ok(rec.url.startsWith('/'), `origin form: ${rec.url}`);
  assert.equal(rec.headers.connection, 'close', rec.url);
  assert.equal(rec.headers['proxy-connection'], undefined, rec.url);
  assert.equal(rec.headers['proxy-authorization'], undefined, rec.url);
}

test('plain HTTP forwarding through the tunnel', async (t) => {
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  const client = new GatewayClient({ logLevel: 4 });
  t.after(async () => {
    await client.disconnectGateways();
    await client.stopProxy();
    await gw.stop();
  });
  const port = await startProxy(client, { http: true, allowDirect: false });
  await client.connectGateways({
    gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
    reselectIntervalMs: 60000, onReselect: () => {},
  });
  assert.equal(client.getStatus().activeGatewayName, 'gw');
  // A second client whose proxy replies early: a forwarded request must keep
  // its framing there too.
  const early = new GatewayClient({ logLevel: 4 });
  t.after(async () => {
    await early.stopProxy().catch(() => {});
    await early.disconnectGateways().catch(() => {});
  });
  await early.connectGateways({
    gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
    reselectIntervalMs: 60000, onReselect: () => {},
  });
  const earlyPort = await startProxy(early, { http: true, allowDirect: false, earlyReply: true });
  const connectsTo = (p) => gw.requests.filter((r) => r.type === 0 && Number(r.body.dst_port) === p);

  await t.test('curl with http_proxy: a GET and a chunked POST', async (t) => {
    const o = await origin((rec, res) => {
      res.end(`got ${rec.method} ${rec.url} ${rec.length} ${rec.sha256}`);
      return 200;
    });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-forward-'));
    t.after(() => {
      o.server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const env = { ...process.env, http_proxy: `http://127.0.0.1:${port}`, no_proxy: '', NO_PROXY: '' };
    delete env.HTTP_PROXY;
    const curl = (args) => run('curl', ['-sS', '--max-time', '30', ...args], { env });
    const base = `http://127.0.0.1:${o.port}`;

    const get = await curl([`${base}/index.html?x=1&y=%20`]);
    assert.equal(get.code, 0, get.stderr);
    assert.match(get.stdout, /^got GET \/index\.html\?x=1&y=%20 0 /);

    // Large enough to span many chunks and many tunnel writes.
    const big = crypto.randomBytes(400 * 1024 + 17);
    fs.writeFileSync(path.join(dir, 'body'), big);
    const post = await curl(['-H', 'Transfer-Encoding: chunked', '--data-binary', `@${path.join(dir, 'body')}`,
      `${base}/upload`]);
    assert.equal(post.code, 0, post.stderr);
    const digest = crypto.createHash('sha256').update(big).digest('hex');
    assert.equal(post.stdout, `got POST /upload ${big.length} ${digest}`);

    assert.equal(o.seen.length, 2);
    o.seen.forEach(assertForwarded);
    assert.equal(o.seen[1].headers['transfer-encoding'], 'chunked');
    const connects = connectsTo(o.port);
    assert.equal(connects.length, 2);
    for (const c of connects) assert.equal(c.body.dst_addr, '127.0.0.1');
    assert.equal(o.conns.count, 2);
  });

  await t.test('nothing behind the request reaches the origin; Host comes from the target', async (t) => {
    const o = await origin((rec, res) => {
      res.end(`got ${rec.method} ${rec.url} ${rec.length}`);
      return 200;
    });
    t.after(() => o.server.close());
    const target = `http://127.0.0.1:${o.port}`;
    const creds = 'Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n';
    const exchange = async (bytes, proxyPort) => {
      const sock = net.connect({ host: '127.0.0.1', port: proxyPort });
      await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
      const all = socks.readAll(sock, 20000);
      sock.write(bytes);
      try {
        return (await all).toString();
      } finally {
        sock.destroy();
      }
    };
    const rows = [
      // A second request pipelined behind the first, with the proxy's own
      // credentials in it, and bytes beyond a Content-Length.
      [`GET ${target}/a HTTP/1.1\r\nHost: elsewhere:1\r\n${creds}\r\nGET ${target}/b HTTP/1.1\r\n${creds}\r\n`,
        'GET /a', 0],
      [`POST ${target}/p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET ${target}/c HTTP/1.1\r\n${creds}\r\n`,
        'POST /p', 3],
      [`POST ${target}/q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nGET ${target}/d HTTP/1.1\r\n\r\n`,
        'POST /q', 2],
    ];
    const check = async (proxyPort) => {
      for (const [request, first, length] of rows) {
        const before = o.conns.raw.length;
        const reply = await exchange(request, proxyPort);
        assert.match(reply, new RegExp(`^HTTP/1\\.1 200 OK\\r\\n[\\s\\S]*\\r\\n\\r\\ngot ${first} ${length}$`), first);
        const raw = Buffer.concat(o.conns.raw[before]).toString();
        assert.doesNotMatch(raw, /Proxy-Authorization|GET http:|GET \/[bcd] /i, `${first}: ${JSON.stringify(raw)}`);
        assert.equal(o.seen.at(-1).headers.host, `127.0.0.1:${o.port}`, first);
      }
    };
    await check(port);
    assert.equal(o.conns.raw.length, rows.length);
    await check(earlyPort);
    assert.equal(o.conns.raw.length, 2 * rows.length);
  });

  await t.test('apt-get update from a mirror through the proxy', async (t) => {
    const version = await run('apt-get', ['--version']);
    if (version.code !== 0) {
      t.skip(`apt-get is not runnable: ${version.stderr || version.code}`);
      return;
    }

    // Enough stanzas that an index is far larger than one read or write.
    const index = (component, count) => Buffer.from(Array.from({ length: count }, (_, i) => [
      `Package: ${component}-probe-${i}`, 'Version: 1.0-1', 'Architecture: all', 'Priority: optional', 'Section: misc',
      'Maintainer: Probe <probe@localhost>', `Filename: pool/main/p/probe-${i}_1.0-1_all.deb`, 'Size: 1000',
      `SHA256: ${crypto.createHash('sha256').update(String(i)).digest('hex')}`,
      `Description: probe package ${i}`, '',
    ].join('\n')).join('\n'));
    // Several components: apt asks for their indices together, queued on
    // one connection to the mirror, which the proxy answers one at a time.
    const indices = { main: index('main', 1500), contrib: index('contrib', 40), 'non-free': index('non-free', 1) };
    const release = Buffer.from([
      'Origin: Probe', 'Label: Probe', 'Suite: stable', 'Codename: stable',
      `Date: ${new Date(Date.now() - 60000).toUTCString()}`,
      'Architectures: amd64', `Components: ${Object.keys(indices).join(' ')}`, 'Description: a local mirror for the proxy test',
      'SHA256:',
      ...Object.entries(indices).map(([c, b]) =>
        ` ${crypto.createHash('sha256').update(b).digest('hex')} ${b.length} ${c}/binary-amd64/Packages`),
      '',
    ].join('\n'));
    const files = { '/debian/dists/stable/Release': release };
    for (const [c, b] of Object.entries(indices)) files[`/debian/dists/stable/${c}/binary-amd64/Packages`] = b;
    const mirror = await origin((rec, res) => {
      const body = files[rec.url];
      if (!body || (rec.method !== 'GET' && rec.method !== 'HEAD')) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not here\n');
        return 404;
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      res.end(rec.method === 'HEAD' ? undefined : body);
      return 200;
    });

    // Everything apt reads or writes lives here, its configuration included:
    // APT_CONFIG is read first and points the parts directory and main file
    // away from the machine's, so no local setting (another proxy, hooks,
    // compressed indexes) and no other source takes part.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-forward-apt-'));
    t.after(() => {
      mirror.server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    });
    for (const d of ['empty', 'state/lists/partial', 'cache/archives/partial', 'log']) {
      fs.mkdirSync(path.join(dir, d), { recursive: true });
    }
    fs.writeFileSync(path.join(dir, 'status'), '');
    fs.writeFileSync(path.join(dir, 'sources.list'),
      `deb [trusted=yes] http://127.0.0.1:${mirror.port}/debian stable ${Object.keys(indices).join(' ')}\n`);
    const conf = {
      'Dir::Etc::Parts': `${dir}/empty`,
      'Dir::Etc::Main': `${dir}/apt.conf.main`,
      'Dir::Etc::SourceList': `${dir}/sources.list`,
      'Dir::Etc::SourceParts': `${dir}/empty`,
      'Dir::Etc::Preferences': `${dir}/preferences`,
      'Dir::Etc::PreferencesParts': `${dir}/empty`,
      'Dir::State': `${dir}/state`,
      'Dir::State::Lists': `${dir}/state/lists`,
      'Dir::State::status': `${dir}/status`,
      'Dir::Cache': `${dir}/cache`,
      'Dir::Log': `${dir}/log`,
      'Debug::NoLocking': 'true',
      'APT::Architecture': 'amd64',
      'APT::Architectures': 'amd64',
      'Acquire::Languages': 'none',
      'Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled': 'false',
      'Acquire::http::Proxy': `http://127.0.0.1:${port}`,
      'Acquire::http::Timeout': '20',
      // A failure through the proxy must show, not be papered over by a retry.
      'Acquire::Retries': '0',
      // The temporary directory is private to the user running the test, so
      // the download methods keep that user instead of dropping to apt's own.
      'APT::Sandbox::User': os.userInfo().username,
    };
    fs.writeFileSync(path.join(dir, 'apt.conf'),
      Object.entries(conf).map(([k, v]) => `${k} "${v}";\n`).join(''));
    const env = { ...process.env, APT_CONFIG: path.join(dir, 'apt.conf'), LC_ALL: 'C' };
    for (const k of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[k];

    const before = connectsTo(mirror.port).length;
    const out = await run('apt-get', ['update'], { env });
    const log = `${out.stdout}\n${out.stderr}`;
    assert.equal(out.code, 0, log);
    assert.doesNotMatch(log, /^(Err|W|E):/m, log);

    // Every request the mirror saw was forwarded by the proxy, and every
    // connection it saw came out of the tunnel.
    assert.ok(mirror.seen.length > 0);
    for (const rec of mirror.seen) {
      assertForwarded(rec);
      assert.ok(rec.url.startsWith('/debian/'), rec.url);
      assert.equal(rec.headers.host, `127.0.0.1:${mirror.port}`, rec.url);
    }
    for (const chunks of mirror.conns.raw) {
      const sent = Buffer.concat(chunks).toString('latin1');
      assert.equal(sent.match(/^[A-Z]+ \S+ HTTP\/1\.\d\r$/gm)?.length, 1, sent);
      assert.doesNotMatch(sent, /^[A-Z]+ http:|^proxy-/im, sent);
    }
    const connects = connectsTo(mirror.port).slice(before);
    for (const c of connects) assert.equal(c.body.dst_addr, '127.0.0.1');
    assert.equal(connects.length, mirror.conns.count);
    for (const url of Object.keys(files)) {
      assert.ok(mirror.seen.some((r) => r.url === url && r.method === 'GET' && r.status === 200),
        `${url} fetched: ${JSON.stringify(mirror.seen.map((r) => [r.method, r.url, r.status]))}`);
    }
    // The indices arrived whole: apt stored them only after checking the
    // Release file's digests, and they are byte for byte the ones served.
    for (const [c, b] of Object.entries(indices)) {
      const stored = path.join(dir, 'state/lists',
        `127.0.0.1:${mirror.port}_debian_dists_stable_${c}_binary-amd64_Packages`);
      assert.ok(fs.readFileSync(stored).equals(b), c);
    }
  });
});
