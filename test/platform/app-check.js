'use strict';
// Runs inside a scratch app that installed the packed package, under the Node
// and on the platform being checked (scripts/test-platforms.js): loads the
// package, tests two gateways of the shipped emulator (one answers, one stays
// silent), connects to the one that answers and fetches a page through the
// proxy's tunnel. Prints one JSON line with what it saw; exits non-zero on
// any failure. The certificates come made (GW_CERTS_FILE), since the system
// under test may have no openssl command.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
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

async function main() {
  const seen = {
    node: process.version,
    arch: process.arch,
    glibc: process.report.getReport().header.glibcVersionRuntime,
  };
  const { GatewayClient } = require('gateway-client');
  const { GatewayEmulator } = require('gateway-client/emulator');
  const pkgDir = path.dirname(require.resolve('gateway-client/package.json'));
  seen.addon = ['build/jsbind.node', `prebuilds/linux-${process.arch}/jsbind.node`]
    .find((f) => fs.existsSync(path.join(pkgDir, f)));
  assert.equal(seen.addon, `prebuilds/linux-${process.arch}/jsbind.node`, 'the prebuilt addon is what loads');
  if (process.argv.includes('--load-only')) {
    assert.equal(new GatewayClient({ logLevel: 3 }).getStatus().proxyRunning, false);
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
