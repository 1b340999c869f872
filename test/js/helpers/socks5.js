'use strict';
// A small SOCKS5 client for tests: no authentication, CONNECT only.
const net = require('node:net');

// Reads exactly n bytes from a socket that is in paused mode.
function readExactly(sock, n, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    let buf = Buffer.alloc(0);
    const timer = setTimeout(() => done(new Error(`timed out waiting for ${n} bytes`)), timeoutMs);
    function done(err, val) {
      clearTimeout(timer);
      sock.removeListener('readable', onReadable);
      sock.removeListener('end', onEnd);
      sock.removeListener('error', onErr);
      if (err) reject(err); else resolve(val);
    }
    function onReadable() {
      let chunk;
      while (buf.length < n && (chunk = sock.read()) !== null) buf = Buffer.concat([buf, chunk]);
      if (buf.length >= n) {
        if (buf.length > n) sock.unshift(buf.subarray(n));
        done(null, buf.subarray(0, n));
      }
    }
    function onEnd() { done(Object.assign(new Error('socket ended'), { partial: buf })); }
    function onErr(e) { done(e); }
    sock.on('readable', onReadable);
    sock.on('end', onEnd);
    sock.on('error', onErr);
    onReadable();
  });
}

function addressBytes(host) {
  if (net.isIPv4(host)) return Buffer.from([1, ...host.split('.').map(Number)]);
  if (net.isIPv6(host)) {
    const sock = new net.SocketAddress({ address: host, family: 'ipv6' });
    const parts = expandV6(sock.address);
    const b = Buffer.alloc(17);
    b[0] = 4;
    parts.forEach((p, i) => b.writeUInt16BE(p, 1 + 2 * i));
    return b;
  }
  const name = Buffer.from(host);
  return Buffer.concat([Buffer.from([3, name.length]), name]);
}

function expandV6(text) {
  // A dotted-quad tail (::ffff:127.0.0.1) is the last two groups.
  const v4 = /(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(text);
  const addr = v4
    ? `${text.slice(0, -v4[0].length)}${((v4[1] << 8) | v4[2]).toString(16)}:${((v4[3] << 8) | v4[4]).toString(16)}`
    : text;
  const [head, tail] = addr.split('::');
  const h = head ? head.split(':') : [];
  const t = tail !== undefined && tail ? tail.split(':') : [];
  const fill = tail !== undefined ? Array(8 - h.length - t.length).fill('0') : [];
  return [...h, ...fill, ...t].map((x) => parseInt(x, 16));
}

// Opens a SOCKS5 CONNECT through the proxy; resolves with { socket, reply }
// where reply is the raw reply buffer (REP in reply[1]). A failed REP still
// resolves, so tests can look at it; `socket` is then closed by the proxy.
async function connect(proxyPort, host, port, { proxyHost = '127.0.0.1' } = {}) {
  const sock = net.connect({ host: proxyHost, port: proxyPort, allowHalfOpen: true });
  await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
  sock.pause();
  sock.write(Buffer.from([5, 1, 0]));
  const method = await readExactly(sock, 2);
  if (method[0] !== 5 || method[1] !== 0) throw new Error(`bad method reply ${method.toString('hex')}`);
  const port2 = Buffer.alloc(2);
  port2.writeUInt16BE(port);
  sock.write(Buffer.concat([Buffer.from([5, 1, 0]), addressBytes(host), port2]));
  const head = await readExactly(sock, 4);
  const alen = head[3] === 1 ? 4 : head[3] === 4 ? 16 : (await readExactly(sock, 1))[0];
  const rest = await readExactly(sock, alen + 2);
  return { socket: sock, reply: Buffer.concat([head, rest]) };
}

// Collects everything the socket sends until it ends.
function readAll(sock, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const timer = setTimeout(() => reject(new Error('timed out reading to the end')), timeoutMs);
    sock.on('data', (c) => chunks.push(c));
    sock.once('end', () => { clearTimeout(timer); resolve(Buffer.concat(chunks)); });
    sock.once('error', (e) => { clearTimeout(timer); reject(e); });
    sock.resume();
  });
}

// Writes `bytes` to a proxy on 127.0.0.1:`port`, ends the sending side and
// returns all the proxy sends until it closes.
async function exchange(port, bytes) {
  const sock = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true });
  await new Promise((res, rej) => { sock.once('connect', res); sock.once('error', rej); });
  const all = readAll(sock, 20000);
  sock.end(bytes);
  try {
    return await all;
  } finally {
    sock.destroy();
  }
}

module.exports = { connect, readExactly, readAll, exchange };
