'use strict';
// Runs inside a scratch app that installed the packed package, under the Node
// and on the platform being checked (scripts/test-platforms.js): loads the
// package, tests two gateways of the shipped emulator (one answers, one stays
// silent), connects to the one that answers and fetches a page through the
// proxy's tunnel. Prints one JSON line with what it saw; exits non-zero on
// any failure. The certificates come made (GW_CERTS_FILE), since the system
// under test may have no openssl command.
//
// With GW_REMOTE_FILE (Windows under wine) the gateways and the web server
// are the host's, which shares its loopback with wine: the file names them,
// and the check goes further: a tunnel inside TLS and one after "stop_tls",
// the proxy's counters, the CLI's `test`, and the system store (with
// `caCert: ''`, a gateway signed by a CA added to the Windows ROOT store
// verifies and one by an unknown CA does not).
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const pingTimeoutMs = Number(process.env.GW_PING_TIMEOUT_MS || 3000);

function get(proxyPort, url) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: proxyPort, path: url }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; }).on('end', () => resolve(body));
    }).on('error', reject);
  });
}

// Through the proxy (HTTP forwarding) to the web server, with a new
// connection each time: each is a tunnel of its own.
async function throughProxy(client, webPort, what) {
  const [, port] = client.getStatus().proxyAddress.match(/:(\d+)$/);
  const body = await get(Number(port), `http://127.0.0.1:${webPort}/${what}`);
  assert.equal(body, `hello /${what}`);
  return body;
}

// The checks that need the host's gateways (under wine).
async function remoteChecks(GatewayClient, remote, seen) {
  const { caPem } = remote;
  const gateways = [{ name: 'good', address: remote.good }, { name: 'silent', address: remote.silent }];
  const client = new GatewayClient({ logLevel: 3 });
  try {
    const statuses = await client.testGateways({ gateways, caCert: caPem, pingTimeoutMs });
    seen.testGateways = Object.fromEntries(statuses.map((s) => [s.name, s.connectionStatus]));
    assert.deepEqual(seen.testGateways, { good: 'ok', silent: 'unavailable' });

    // The platform's own roots: only the CA the store was given.
    const store = await client.testGateways({
      gateways: [{ name: 'store', address: remote.store }, { name: 'unknown', address: remote.unknown }],
      caCert: '', pingTimeoutMs,
    });
    seen.systemStore = Object.fromEntries(store.map((s) => [s.name, s.connectionStatus]));
    assert.equal(seen.systemStore.store, 'ok', `the store's CA verifies: ${JSON.stringify(store)}`);
    assert.notEqual(seen.systemStore.unknown, 'ok', 'an unknown CA does not verify');

    await client.connectGateways({ gateways: [gateways[0]], caCert: caPem, pingTimeoutMs, onReselect: () => {} });
    await client.startProxy({ localHost: '127.0.0.1', localPort: '0', http: true });
    seen.tunnel = await throughProxy(client, remote.webPort, 'inside-tls');
    const stats = client.getProxyStats();
    assert.equal(stats.total, 1);
    assert.equal(stats.refused, 0);
    assert.equal(stats.gateways.good.tunnels, 1);
    assert.ok(stats.gateways.good.bytesUp > 0 && stats.gateways.good.bytesDown > 0, JSON.stringify(stats));
    seen.counters = { total: stats.total, tunnels: stats.gateways.good.tunnels, bytesDown: stats.gateways.good.bytesDown };
  } finally {
    await client.close();
  }

  // A gateway that answers {"stop_tls":true}: the tunnel goes on in plain TCP.
  const plain = new GatewayClient({ logLevel: 3 });
  try {
    await plain.connectGateways({ gateways: [{ name: 'plain', address: remote.plain }], caCert: caPem, pingTimeoutMs,
      onReselect: () => {} });
    await plain.startProxy({ localHost: '127.0.0.1', localPort: '0', http: true });
    seen.stopTls = await throughProxy(plain, remote.webPort, 'after-stop-tls');
  } finally {
    await plain.close();
  }

  // The CLI, in a process of its own under the same node.
  const caFile = path.join(os.tmpdir(), `gwclient-app-check-${process.pid}.pem`);
  fs.writeFileSync(caFile, caPem);
  try {
    const bin = path.join(path.dirname(require.resolve('gateway-client/package.json')), 'bin', 'gwclient.js');
    const r = spawnSync(process.execPath, [bin, 'test', '--json', '--timeout', String(pingTimeoutMs), '--ca', caFile,
      '--gateway', `good=${remote.good}`], { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, `gwclient test: ${r.stdout}${r.stderr}`);
    const rows = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(rows.map((o) => [o.event, o.name, o.connectionStatus]), [['gateway', 'good', 'ok']]);
    seen.cli = 'ok';
  } finally {
    fs.rmSync(caFile, { force: true });
  }
  return seen;
}

async function main() {
  const seen = { node: process.version, arch: process.arch, platform: process.platform };
  if (process.platform === 'win32') seen.windows = `${os.version()} ${os.release()}`;
  else seen.glibc = process.report.getReport().header.glibcVersionRuntime;
  const { GatewayClient } = require('gateway-client');
  const { GatewayEmulator } = require('gateway-client/emulator');
  const pkgDir = path.dirname(require.resolve('gateway-client/package.json'));
  const prebuilt = `prebuilds/${process.platform}-${process.arch}/jsbind.node`;
  seen.addon = ['build/jsbind.node', prebuilt].find((f) => fs.existsSync(path.join(pkgDir, f)));
  assert.equal(seen.addon, prebuilt, 'the prebuilt addon is what loads');
  if (process.argv.includes('--load-only')) {
    assert.equal(new GatewayClient({ logLevel: 3 }).getStatus().proxyRunning, false);
    return seen;
  }
  if (process.env.GW_REMOTE_FILE) {
    const remote = JSON.parse(fs.readFileSync(process.env.GW_REMOTE_FILE, 'utf8'));
    if (!process.argv.includes('--tunnel-only')) return remoteChecks(GatewayClient, remote, seen);
    // The short case: one tunnel through the host's gateway.
    const client = new GatewayClient({ logLevel: 3 });
    try {
      await client.connectGateways({ gateways: [{ name: 'good', address: remote.good }], caCert: remote.caPem,
        pingTimeoutMs, onReselect: () => {} });
      await client.startProxy({ localHost: '127.0.0.1', localPort: '0', http: true });
      seen.tunnel = await throughProxy(client, remote.webPort, 'inside-tls');
    } finally {
      await client.close();
    }
    return seen;
  }

  const certs = JSON.parse(fs.readFileSync(process.env.GW_CERTS_FILE, 'utf8'));
  const good = new GatewayEmulator({ name: 'good', certs });
  const silent = new GatewayEmulator({ name: 'silent', certs, script: { status: { mode: 'silent' } } });
  const web = http.createServer((req, res) => res.end(`hello ${req.url}`));
  await Promise.all([good.start(), silent.start(), new Promise((r) => web.listen(0, '127.0.0.1', r))]);
  const client = new GatewayClient({ logLevel: 3 });
  try {
    const gateways = [{ name: 'good', address: good.address }, { name: 'silent', address: silent.address }];
    const statuses = await client.testGateways({ gateways, caCert: certs.caPem, pingTimeoutMs });
    seen.testGateways = Object.fromEntries(statuses.map((s) => [s.name, s.connectionStatus]));
    assert.deepEqual(seen.testGateways, { good: 'ok', silent: 'unavailable' });

    await client.connectGateways({ gateways: [gateways[0]], caCert: certs.caPem, pingTimeoutMs, onReselect: () => {} });
    await client.startProxy({ localHost: '127.0.0.1', localPort: '0', http: true });
    const [, port] = client.getStatus().proxyAddress.match(/:(\d+)$/);
    const webPort = web.address().port;
    seen.tunnel = await get(Number(port), `http://127.0.0.1:${webPort}/through-the-tunnel`);
    assert.equal(seen.tunnel, 'hello /through-the-tunnel');
    assert.ok(good.requests.some((q) => q.type === 0 && q.body.dst_port === webPort), 'the gateway carried the tunnel');
  } finally {
    await client.close();
    await Promise.all([good.stop(), silent.stop()]);
    web.close();
  }
  return seen;
}

main().then((seen) => {
  console.log(JSON.stringify(seen));
}, (err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
