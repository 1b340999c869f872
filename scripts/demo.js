#!/usr/bin/env node
// The whole system on the embedded default: two emulated gateways on
// loopback with fresh test certificates, a client that tests them, connects,
// logs in through a RADIUS challenge, starts the local proxy, fetches a page
// through it, shows the statuses and a reselection, and shuts down.
'use strict';
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const { GatewayClient } = require(path.join(__dirname, '..', 'index.js'));
const { GatewayEmulator } = require(path.join(__dirname, '..', 'test', 'emulator', 'gateway-emulator.js'));
const { generateCerts } = require(path.join(__dirname, '..', 'test', 'emulator', 'certs.js'));
const socks = require(path.join(__dirname, '..', 'test', 'js', 'helpers', 'socks5.js'));

function step(text) { console.log(`\n== ${text}`); }

function table(statuses) {
  const rows = [...statuses].sort((a, b) => a.name.localeCompare(b.name)).map((s) => [
    s.name, s.address, s.connectionStatus, s.pingMs < 0 ? '-' : `${s.pingMs} ms`,
    s.radiusInfo ? `${s.radiusInfo.labelUser} / ${s.radiusInfo.labelPass}` : '(no RADIUS)',
  ]);
  rows.unshift(['name', 'address', 'state', 'ping', 'RADIUS']);
  const w = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log('  ' + r.map((c, i) => c.padEnd(w[i])).join('  '));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function fetchThroughProxy(proxyPort, url) {
  const u = new URL(url);
  const { socket, reply } = await socks.connect(proxyPort, u.hostname, Number(u.port));
  if (reply[1] !== 0) throw new Error(`proxy refused the CONNECT (REP ${reply[1]})`);
  const body = socks.readAll(socket);
  socket.end(`GET ${u.pathname} HTTP/1.0\r\nHost: ${u.host}\r\n\r\n`);
  const text = (await body).toString();
  socket.destroy();
  return text.slice(text.indexOf('\r\n\r\n') + 4);
}

async function main() {
  const deadline = setTimeout(() => { console.error('demo: timed out'); process.exit(1); }, 60000);
  step('starting two emulated gateways on loopback with fresh test certificates');
  const certs = generateCerts();
  const fast = new GatewayEmulator({
    name: 'fast', certs,
    script: {
      status: { delayMs: 5, radiusSettings: { label_user: 'User', label_password: 'Password', realm_prefix: '', realm_suffix: '@demo' } },
      connect: { stopTls: false },
      radius: {
        login: [{ body: { type: 3, server_reply: 'Enter the code from your token', state: Buffer.from('demo-state').toString('base64'), radius_server_id: 'radius-1' } }],
        challenge: [{ body: { type: 1, token: 'demo-gateway-token' } }],
      },
    },
  });
  const slow = new GatewayEmulator({ name: 'slow', certs, script: { status: { delayMs: 60 }, connect: { stopTls: true } } });
  await fast.start();
  await slow.start();
  const web = http.createServer((req, res) => res.end(`Hello through the tunnel! (${req.url})\n`));
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const gateways = [{ name: 'fast', address: fast.address }, { name: 'slow', address: slow.address }];
  console.log(`  fast: ${fast.address}   slow: ${slow.address}   web: 127.0.0.1:${web.address().port}`);

  // Engine log lines are off here so that the demo's own lines stay readable;
  // every failure still reaches the demo as a rejected Promise.
  const client = new GatewayClient({ logLevel: 4 });
  let shuttingDown = false;
  step('testGateways');
  table(await client.testGateways({ gateways, caCert: certs.caPem, pingTimeoutMs: 2000 }));

  step('connectGateways (reselection every second)');
  let resolveSwitch;
  const switched = new Promise((r) => { resolveSwitch = r; });
  await client.connectGateways({
    gateways, caCert: certs.caPem, pingTimeoutMs: 1000, reselectIntervalMs: 1000, pingThreasholdMs: 10,
    onReselect: (ev) => {
      if (shuttingDown) return;
      const pings = ev.gatewaysStatus.map((s) => `${s.name}=${s.pingMs}`).sort().join(' ');
      console.log(`  ${new Date().toISOString()} reselect ${ev.from || '(none)'} -> ${ev.to || '(none)'}  [${pings}]`);
      if (ev.from !== ev.to) resolveSwitch(ev);
    },
  });
  console.log(`  active gateway: ${client.getStatus().activeGatewayName}`);

  step('RADIUS login with a challenge');
  let r = await client.loginRadius('demo-user', 'demo-password');
  while (r.resultType === 3) {
    console.log(`  challenge: "${r.radiusReplyMessage}" (answering for the demo)`);
    r = await client.loginRadiusChallenge(r.radiusLoginCtx, '123456');
  }
  if (r.resultType !== 1) throw new Error(`login failed: ${JSON.stringify(r)}`);
  console.log('  accepted; applying the gateway token');
  client.setToken(r.token);

  step('starting the local SOCKS5 proxy');
  const proxyPort = await freePort();
  await client.startProxy({ localHost: '127.0.0.1', localPort: String(proxyPort) });
  console.log(`  proxy listening on 127.0.0.1:${proxyPort}`);
  const page = await fetchThroughProxy(proxyPort, `http://127.0.0.1:${web.address().port}/index.html`);
  console.log(`  fetched through the proxy: ${page.trim()}`);
  const tunnelled = fast.requests.filter((q) => q.type === 0);
  console.log(`  the gateway carried ${tunnelled.length} tunnel(s); token sent: ${tunnelled.every((q) => q.body.token !== undefined)}`);

  step('status');
  const st = client.getStatus();
  console.log(`  proxyRunning=${st.proxyRunning} directConn=${st.directConn} active=${st.activeGatewayName}`);
  table(st.gatewaysStatus);

  step('the fast gateway stops answering: waiting for a reselection');
  fast.setScript({ status: { mode: 'silent' } });
  const ev = await switched;
  console.log(`  switched ${ev.from} -> ${ev.to}`);
  const page2 = await fetchThroughProxy(proxyPort, `http://127.0.0.1:${web.address().port}/again`);
  console.log(`  fetched through the new gateway (plain after stop_tls): ${page2.trim()}`);

  step('shutting down');
  shuttingDown = true;
  await client.stopProxy();
  await client.disconnectGateways();
  await fast.stop();
  await slow.stop();
  web.close();
  clearTimeout(deadline);
  console.log('  done');
}

main().catch((e) => { console.error('demo failed:', e); process.exit(1); });
