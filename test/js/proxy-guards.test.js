'use strict';
// The proxy's guards against its own clients, end to end on loopback:
// CONNECTs into the proxy itself refused before anything is dialed, a chain
// of them in one write costing one refusal, logins held by the credential
// brake however they are guessed, and a head ended by bare CRs refused at
// once. The proxy runs in
// this process (straight out, no gateway); its lines go to onLog so that
// they do not clutter the test's standard error.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');

const { GatewayClient } = require('../../index.js');
const socks = require('./helpers/socks5.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CLOSE_HEADERS = 'Content-Length: 0\r\nConnection: close\r\n\r\n';
const REPLY = {
  200: 'HTTP/1.1 200 Connection established\r\n\r\n',
  400: `HTTP/1.1 400 Bad Request\r\n${CLOSE_HEADERS}`,
  403: `HTTP/1.1 403 Forbidden\r\n${CLOSE_HEADERS}`,
  407: `HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="gateway-client"\r\n${CLOSE_HEADERS}`,
};
const USER = 'alice';
const PASS = 's3cret';
const basic = (u, p) => `Basic ${Buffer.from(`${u}:${p}`).toString('base64')}`;

// A proxy on `localHost` at a port the system chose; its log lines collected.
async function proxy(t, { localHost = '127.0.0.1', ...opts } = {}) {
  const lines = [];
  const client = new GatewayClient({ logLevel: 4, onLog: (level, message) => lines.push([level, message]) });
  t.after(() => client.close());
  await client.startProxy({ localHost, localPort: '0', ...opts });
  const port = Number(client.getStatus().proxyAddress.split(':').pop());
  return { client, port, lines };
}

async function echoServer(t) {
  const server = net.createServer({ allowHalfOpen: true }, (c) => {
    c.on('error', () => {});
    c.pipe(c);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return server.address().port;
}

// Writes `bytes` on a new connection from `localAddress` and collects what
// the proxy sends until it closes. A reset (the proxy closing with bytes of
// ours unread) ends the collection like a close. `ms` runs from the write to
// the first byte of the answer; `localPort` is the client's own port.
function exchange(port, bytes, { localAddress = '127.0.0.1', timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port, localAddress });
    const chunks = [];
    let sent = 0;
    let ms = null;
    let localPort = null;
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no close within ${timeoutMs} ms; got ${JSON.stringify(Buffer.concat(chunks).toString('latin1'))}`));
    }, timeoutMs);
    sock.once('connect', () => {
      localPort = sock.localPort;
      sent = Date.now();
      sock.write(bytes);
    });
    sock.on('data', (c) => {
      if (ms === null) ms = Date.now() - sent;
      chunks.push(c);
    });
    sock.on('error', (e) => {
      if (e.code !== 'ECONNRESET' && e.code !== 'EPIPE') {
        clearTimeout(timer);
        reject(e);
      }
    });
    sock.once('close', () => {
      clearTimeout(timer);
      resolve({ data: Buffer.concat(chunks), ms, localPort });
    });
  });
}

const portBytes = (port) => [port >> 8, port & 0xff];

// A SOCKS5 greeting without authentication and a CONNECT to `host`:`port`
// (IPv4, IPv6 including the IPv4-mapped form, or a name), in one write.
function socksConnectBytes(host, port) {
  let addr;
  if (net.isIPv4(host)) addr = [1, ...host.split('.').map(Number)];
  else if (net.isIPv6(host)) addr = [4, ...ipv6Bytes(host)];
  else addr = [3, host.length, ...Buffer.from(host)];
  return Buffer.from([5, 1, 0, 5, 1, 0, ...addr, ...portBytes(port)]);
}

// The 16 bytes of an IPv6 literal such as "::1" or "::ffff:127.0.0.1".
function ipv6Bytes(text) {
  const v4 = text.match(/(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  const s = v4 ? `${text.slice(0, -v4[0].length)}0:0` : text;
  const [head, tail] = s.split('::');
  const h = head ? head.split(':') : [];
  const r = tail ? tail.split(':') : [];
  const groups = [...h, ...Array(tail !== undefined ? 8 - h.length - r.length : 0).fill('0'), ...r];
  const out = Buffer.alloc(16);
  groups.forEach((g, i) => out.writeUInt16BE(parseInt(g, 16), 2 * i));
  if (v4) out.set(v4.slice(1).map(Number), 12);
  return [...out];
}

// TCP connections with `port` at either end, as "local->remote" of every
// entry (any state but LISTEN) in /proc/net/tcp and /proc/net/tcp6.
function connectionsAt(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const seen = new Set();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n').slice(1)) {
      const [, local, remote, state] = line.trim().split(/\s+/);
      if (!remote || state === '0A') continue;
      if (local.endsWith(`:${hex}`) || remote.endsWith(`:${hex}`)) seen.add(`${local}->${remote}`);
    }
  }
  return seen;
}

// The connections with `port` that appeared since `before`, except those of
// the client's own port: a CONNECT the proxy dialed into itself would leave
// a pair of its own there (established, or in TIME_WAIT for a minute).
function nestedSince(before, port, clientPort) {
  const own = `:${clientPort.toString(16).toUpperCase().padStart(4, '0')}`;
  return [...connectionsAt(port)].filter((c) => !before.has(c) && !c.split('->').some((e) => e.endsWith(own)));
}

test('a CONNECT into the proxy itself is refused before anything is dialed, for SOCKS5 and HTTP, by address or by name', async (t) => {
  // [proxy's listening host, front-end, destination host]
  const cases = [
    ['127.0.0.1', 'socks', '127.0.0.1'],
    ['127.0.0.1', 'socks', 'localhost'],
    ['127.0.0.1', 'socks', '::ffff:127.0.0.1'],
    ['127.0.0.1', 'http', '127.0.0.1'],
    ['127.0.0.1', 'http', 'localhost'],
    // On every address: any local address of the listener's family. (An
    // IPv4 listener is not reached through ::1, so that is no loop.)
    ['0.0.0.0', 'socks', '127.0.0.2'],
    ['0.0.0.0', 'http', '127.0.0.2'],
  ];
  const proxies = {};
  for (const host of new Set(cases.map(([h]) => h))) proxies[host] = await proxy(t, { localHost: host, http: true });

  const failures = [];
  for (const [host, via, dst] of cases) {
    const { port, lines } = proxies[host];
    const before = connectionsAt(port);
    const seen = lines.length;
    const bytes = via === 'socks' ? socksConnectBytes(dst, port) : `CONNECT ${dst}:${port} HTTP/1.1\r\n\r\n`;
    const { data, localPort } = await exchange(port, bytes);
    const what = `${via} to ${dst}:<port> with the proxy on ${host}`;
    if (via === 'socks') {
      // 05 00 method, then 05 02 00: "connection not allowed", and the end.
      if (data.subarray(0, 5).toString('hex') !== '0500050200') failures.push(`${what}: got ${data.toString('hex')}`);
    } else if (data.toString() !== REPLY[403]) {
      failures.push(`${what}: got ${JSON.stringify(data.toString())}`);
    }
    const nested = nestedSince(before, port, localPort);
    if (nested.length) failures.push(`${what}: the proxy connected to itself: ${nested.join(', ')}`);
    // The line is queued before the close but reaches onLog on a later turn.
    for (let i = 0; i < 100 && lines.length === seen; i++) await sleep(10);
    const got = lines.slice(seen);
    if (JSON.stringify(got) !== JSON.stringify([[3, 'socks5: connection to the proxy itself not allowed']])) {
      failures.push(`${what}: lines ${JSON.stringify(got)}`);
    }
  }

  // The observation does see a connection that a proxy dialed into this
  // listener and closed again: here the other proxy, asked to CONNECT to it.
  {
    const { port } = proxies['127.0.0.1'];
    const before = connectionsAt(port);
    const { socket, reply } = await socks.connect(proxies['0.0.0.0'].port, '127.0.0.1', port);
    assert.equal(reply[1], 0);
    const { localPort } = socket;
    // Looked at while the relay holds it open: once closed, a leg that ends
    // with a reset leaves no TIME_WAIT entry behind to be seen.
    const nested = nestedSince(before, port, localPort);
    socket.destroy();
    assert.notDeepEqual(nested, [], 'a dialed connection went unseen');
  }
  assert.deepEqual(failures, []);
});

test('2,000 nested HTTP CONNECTs into the proxy in one write get one 403; other clients are served meanwhile and after', { timeout: 60000 }, async (t) => {
  const { port } = await proxy(t, { http: true });
  const echoPort = await echoServer(t);
  const counts = () => ({ threads: fs.readdirSync('/proc/self/task').length, fds: fs.readdirSync('/proc/self/fd').length });

  // An HTTP CONNECT to the echo server with 32 bytes echoed back;
  // resolves with its time in ms.
  const served = () => new Promise((resolve, reject) => {
    const start = Date.now();
    const data = Buffer.alloc(32, 9);
    const want = REPLY[200] + data.toString();
    const sock = net.connect(port, '127.0.0.1', () =>
      sock.write(Buffer.concat([Buffer.from(`CONNECT 127.0.0.1:${echoPort} HTTP/1.1\r\n\r\n`), data])));
    let got = '';
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`not served in 5 s: ${JSON.stringify(got)}`)); }, 5000);
    sock.on('data', (c) => {
      got += c.toString();
      if (got.length < want.length) return;
      clearTimeout(timer);
      sock.destroy();
      if (got === want) resolve(Date.now() - start);
      else reject(new Error(`got ${JSON.stringify(got)}`));
    });
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
  await served();
  await sleep(1500); // finished connection threads are parked for up to a second
  const base = counts();
  const peak = { ...base };
  const sampler = setInterval(() => {
    const c = counts();
    peak.threads = Math.max(peak.threads, c.threads);
    peak.fds = Math.max(peak.fds, c.fds);
  }, 5);
  t.after(() => clearInterval(sampler));

  const chain = Buffer.from(`CONNECT 127.0.0.1:${port} HTTP/1.1\r\n\r\n`.repeat(2000));
  const flood = exchange(port, chain);
  const during = await served();
  const { data } = await flood;
  const after = await served();
  clearInterval(sampler);
  const end = counts();
  peak.threads = Math.max(peak.threads, end.threads);
  peak.fds = Math.max(peak.fds, end.fds);

  t.diagnostic(`base ${base.threads} threads / ${base.fds} fds, peak ${peak.threads} / ${peak.fds}; served in ${during} ms during, ${after} ms after`);
  assert.equal(data.toString(), REPLY[403]);
  assert.ok(during < 1000, `served in ${during} ms during the chain`);
  assert.ok(after < 1000, `served in ${after} ms after the chain`);
  assert.ok(peak.threads <= base.threads + 20, `threads ${base.threads} -> ${peak.threads}`);
  assert.ok(peak.fds <= base.fds + 40, `descriptors ${base.fds} -> ${peak.fds}`);
});

// A SOCKS5 user/password login from `localAddress`: the status bytes
// ("0100" in, "0101" refused) and how long the status took. A login that
// went through is closed by us; the proxy closes a refused one.
async function socksLogin(port, pass, localAddress) {
  const u = Buffer.from(USER);
  const p = Buffer.from(pass);
  const bytes = Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), u, Buffer.from([p.length]), p]);
  const sock = net.connect({ host: '127.0.0.1', port, localAddress });
  await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
  sock.pause();
  const start = Date.now();
  sock.write(bytes);
  const method = await socks.readExactly(sock, 2);
  const status = await socks.readExactly(sock, 2);
  const ms = Date.now() - start;
  sock.destroy();
  return { status: method.toString('hex') + status.toString('hex'), ms };
}

// An HTTP CONNECT from `localAddress` carrying `auth` as Proxy-Authorization
// (none when null): its status line and how long the answer took.
async function httpLogin(port, auth, localAddress) {
  const header = auth === null ? '' : `Proxy-Authorization: ${auth}\r\n`;
  const { data, ms } = await exchange(port, `CONNECT 127.0.0.1:9 HTTP/1.1\r\n${header}\r\n`, { localAddress });
  return { status: data.toString(), ms };
}

test('logins from every loopback address share one count: past 5 failures every answer waits, the right one too, SOCKS5 and HTTP alike; a request without credentials is asked at once', { timeout: 30000 }, async (t) => {
  const { port } = await proxy(t, { username: USER, password: PASS, http: true });
  const refusedSocks = (r) => assert.equal(r.status, '05020101');
  const refusedHttp = (r) => assert.equal(r.status, REPLY[407]);

  // Five allowed, alternating front-ends and source addresses, each
  // answered at once.
  for (let i = 0; i < 5; i++) {
    const from = `127.0.${i}.${i + 1}`;
    const r = i % 2 ? await httpLogin(port, basic(USER, 'wrong'), from) : await socksLogin(port, 'wrong', from);
    (i % 2 ? refusedHttp : refusedSocks)(r);
    assert.ok(r.ms < 150, `failure ${i + 1} took ${r.ms} ms`);
  }
  // The sixth, from yet another address, with the right password: it waits
  // as a wrong one would (250 ms, answered in its last 150).
  const sixth = await socksLogin(port, PASS, '127.6.6.6');
  assert.equal(sixth.status, '05020100');
  // A request without credentials guesses nothing.
  const asked = await httpLogin(port, null, '127.0.0.1');
  refusedHttp(asked);
  // A client that leaves before its answer has spent a guess.
  const u = Buffer.from(USER);
  const gone = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.7' });
  await new Promise((res, rej) => { gone.once('connect', res); gone.once('error', rej); });
  gone.write(Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), u, Buffer.from([5]), Buffer.from('wrong')]));
  await sleep(20);
  gone.destroy();
  await sleep(50);
  // So the next, right again and over HTTP, is the seventh in the count:
  // 500 ms. It gets as far as the dial (port 9 refuses).
  const seventh = await httpLogin(port, basic(USER, PASS), '127.0.0.8');
  assert.match(seventh.status, /^HTTP\/1\.1 502 /);
  t.diagnostic(`waits: 6th (right) ${sixth.ms} ms, asked ${asked.ms} ms, 7th (right) ${seventh.ms} ms`);
  assert.ok(sixth.ms >= 90, `6th answer after ${sixth.ms} ms`);
  assert.ok(asked.ms < 150, `request without credentials answered after ${asked.ms} ms`);
  assert.ok(seventh.ms >= 340, `7th answer after ${seventh.ms} ms`);
});

// Guessers as an attacker on this host would run them, each for a few
// seconds against a proxy of its own, while the client that knows the
// password logs in once a second: giving up 40 ms after each try (so that a
// right password answered at once would show), a fresh source address per
// try, and a crowd of connections waiting for their answers. However it is
// done, the answers stay under 10 a second (after the 5 free failures), and
// the right client is let in within the brake's 2 s (with room for this
// process's own load).
test('guessing by timing, by fresh loopback addresses and by parallel connections gets at most 10 answers a second; the right client is let in within 2 s meanwhile', { timeout: 90000 }, async (t) => {
  const SECONDS = 4;
  const strategies = [
    { name: 'timing', proto: 'socks', concurrency: 20, giveUpMs: 40 },
    { name: 'timing', proto: 'http', concurrency: 20, giveUpMs: 40 },
    { name: 'fresh addresses', proto: 'socks', concurrency: 30, giveUpMs: 10000, fresh: true },
    { name: 'parallel', proto: 'http', concurrency: 100, giveUpMs: 10000 },
  ];
  const u = Buffer.from(USER);
  const tryBytes = (proto, pass) => (proto === 'http'
    ? Buffer.from(`CONNECT 127.0.0.1:9 HTTP/1.1\r\nProxy-Authorization: ${basic(USER, pass)}\r\n\r\n`)
    : Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), u, Buffer.from([Buffer.byteLength(pass)]), Buffer.from(pass)]));
  // One try: 'right', 'wrong' or 'gave-up', and ms from the write to the answer.
  const attempt = (port, proto, pass, localAddress, giveUpMs) => new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port, localAddress });
    let got = Buffer.alloc(0);
    let sent = 0;
    const finish = (verdict) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ verdict, ms: Date.now() - sent });
    };
    const timer = setTimeout(() => finish('gave-up'), giveUpMs);
    sock.on('error', () => {});
    sock.once('close', () => finish('gave-up'));
    sock.once('connect', () => { sent = Date.now(); sock.write(tryBytes(proto, pass)); });
    sock.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (proto === 'http' && got.includes('\r\n\r\n')) finish(got.toString().startsWith('HTTP/1.1 407') ? 'wrong' : 'right');
      if (proto === 'socks' && got.length >= 4) finish(got[3] === 0 ? 'right' : 'wrong');
    });
  });
  const lines = [];
  for (const s of strategies) {
    const { port } = await proxy(t, { username: USER, password: PASS, http: true });
    const start = Date.now();
    const until = start + SECONDS * 1000;
    let n = 0;
    let answered = 0;
    let tries = 0;
    let found = false;
    const guesser = async () => {
      while (Date.now() < until) {
        const i = ++n;
        const from = s.fresh ? `127.${1 + (i >> 16)}.${(i >> 8) & 0xff}.${(i & 0xff) || 1}` : '127.0.0.1';
        // Those still waiting at the end give up then.
        // The 50th guess is the password.
        const r = await attempt(port, s.proto, i === 50 ? PASS : `guess-${i}`, from, Math.min(s.giveUpMs, until - Date.now() + 100));
        tries++;
        if (r.verdict !== 'gave-up') answered++;
        if (r.verdict === 'right') found = true;
      }
    };
    const waits = [];
    const rightClient = async () => {
      await sleep(1000);
      while (Date.now() < until) {
        const r = await attempt(port, s.proto, PASS, '127.0.0.1', 10000);
        waits.push(r);
        await sleep(500);
      }
    };
    await Promise.all([...Array.from({ length: s.concurrency }, guesser), rightClient()]);
    const secs = (Date.now() - start) / 1000;
    lines.push(`${s.name} over ${s.proto}: ${tries} tries, ${answered} answered in ${secs.toFixed(1)} s ` +
      `(${(answered / secs).toFixed(1)}/s); the right client waited ${waits.map((w) => `${w.ms} ms (${w.verdict})`).join(', ')}`);
    assert.ok(answered <= 5 + 10 * secs, `${s.name} over ${s.proto}: ${answered} answers in ${secs} s`);
    // Giving up early tells nothing: the right password is not answered sooner.
    if (s.giveUpMs < 100) assert.equal(found, false, `${s.name} over ${s.proto}: the password was told by its timing`);
    assert.ok(waits.length > 0);
    for (const w of waits) {
      assert.equal(w.verdict, 'right', `${s.name} over ${s.proto}: the right client was not let in (${w.ms} ms)`);
      assert.ok(w.ms < 2000 + 1000, `${s.name} over ${s.proto}: the right client waited ${w.ms} ms`);
    }
  }
  for (const l of lines) t.diagnostic(l);
});

test('an HTTP head whose lines end in bare CRs is refused with 400 at once, not after the head time-out', async (t) => {
  const { port, lines } = await proxy(t, { http: true });
  const start = Date.now();
  const { data } = await exchange(port, 'CONNECT a:1 HTTP/1.1\r\r', { timeoutMs: 5000 });
  const ms = Date.now() - start;
  assert.equal(data.toString(), REPLY[400]);
  assert.ok(ms < 1000, `answered after ${ms} ms`);
  await sleep(100);
  assert.deepEqual(lines, [[3, 'http-connect: bare CR in request head']]);
});
