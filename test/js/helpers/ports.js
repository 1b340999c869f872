'use strict';
// A port free on `host` for a listen that follows at once (another process may
// still take it first). It is picked below the system's range of ephemeral
// ports: a port the system hands out for listening on port 0 comes from that
// range, and so do the local ports of outgoing connections, so on a busy
// machine one of those could take it before the test listens (or after a
// test closed it and checks that it is free again).
const fs = require('node:fs');
const net = require('node:net');
const dgram = require('node:dgram');

const LOWEST = 20000;

function ephemeralStart() {
  try {
    const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    return Number.isInteger(low) ? low : 0;
  } catch {
    return 0;
  }
}

// Both TCP and UDP, since the proxy binds both on its port.
function bindable(port, host) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, host, () => {
      const u = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
      u.once('error', () => s.close(() => resolve(false)));
      u.bind(port, host, () => u.close(() => s.close(() => resolve(true))));
    });
  });
}

function systemPort(host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function freePort(host = '127.0.0.1') {
  const top = ephemeralStart() - 1;
  if (top > LOWEST) {
    for (let i = 0; i < 50; i++) {
      const port = LOWEST + Math.floor(Math.random() * (top - LOWEST + 1));
      if (await bindable(port, host)) return port;
    }
  }
  return systemPort(host);
}

// Starts `client`'s proxy on a free port and resolves with the port;
// `options` as startProxy's, localHost 127.0.0.1 unless given. Another test
// process may hold the UDP side of a port that was free for TCP, so such a
// start is tried again on another port. `after` runs right behind the call,
// before the start has finished.
async function startProxyOnFreePort(client, options = {}, after = () => {}) {
  const { GatewayClientError } = require('../../../index.js');
  for (let i = 0; i < 10; i++) {
    const port = await freePort();
    const started = client.startProxy({ localHost: '127.0.0.1', ...options, localPort: String(port) });
    after();
    try {
      await started;
      return port;
    } catch (e) {
      const raced = e instanceof GatewayClientError && (e.code === 107 || /listen udp/.test(e.message));
      if (!raced) throw e;
    }
  }
  throw new Error('no free port for the proxy');
}

module.exports = { freePort, startProxyOnFreePort };
