'use strict';
// The dashboard in a real browser: `gwclient proxy --control` with two
// emulator gateways, traffic through the proxy, and headless Chromium
// (driven over the DevTools protocol by puppeteer-core, which brings no
// browser of its own) reading and clicking the page as a user would, the
// control secret typed in once. A
// screenshot of the page is left in test/tmp/ for people to look at.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { startCommand } = require('./helpers/child-process.js');

const CLI = path.join(__dirname, '..', '..', 'bin', 'gwclient.js');
const CHROMIUM = process.env.GW_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(__dirname, '..', 'tmp');
const certs = sharedCerts();

// A destination that sends 2 KiB every 100 ms: a connection whose bytes grow.
function startSource() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    const timer = setInterval(() => s.write(Buffer.alloc(2048, 0x61)), 100);
    s.on('close', () => { clearInterval(timer); sockets.delete(s); });
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  })));
}

test('the dashboard shows gateways, pings and live connections, and closes and locks from a click', {
  skip: !fs.existsSync(CHROMIUM) && `no browser at ${CHROMIUM} (npm run setup installs chromium)`,
  timeout: 120000,
}, async (t) => {
  const puppeteer = require('puppeteer-core');
  const eu = new GatewayEmulator({ name: 'eu', certs });
  const us = new GatewayEmulator({ name: 'us', certs, script: { status: { delayMs: 60 } } });
  await Promise.all([eu.start(), us.start()]);
  const source = await startSource();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gwclient-control-'));
  const caFile = path.join(tmp, 'ca.pem');
  fs.writeFileSync(caFile, certs.caPem);
  t.after(async () => {
    await Promise.all([eu.stop(), us.stop(), source.close()]);
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const SECRET = 'dashboard-secret-7f3a';
  const secretFile = path.join(tmp, 'control-secret');
  fs.writeFileSync(secretFile, `${SECRET}\n`);
  const cli = startCommand(process.execPath, [CLI, 'proxy', '--gateway', `eu=${eu.address}`, '--gateway', `us=${us.address}`,
    '--ca', caFile, '--listen', '0', '--interval', '300', '--control', '0', '--control-secret', secretFile], { deadlineMs: 110000 });
  t.after(() => cli.stop('SIGKILL'));
  const proxyPort = Number((await cli.waitFor(/^proxy listening on 127\.0\.0\.1:(\d+)$/))[1]);
  const url = (await cli.waitFor(/^control listening on (http:\/\/127\.0\.0\.1:\d+\/)$/))[1];

  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    protocolTimeout: 30000,
    userDataDir: path.join(tmp, 'profile'),
    args: [
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      // Nothing leaves the machine: every name but loopback's fails to resolve.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1', '--no-proxy-server',
    ],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  await page.setViewport({ width: 1280, height: 900 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(url, { waitUntil: 'load' });

  // The page asks for the secret once, and keeps it for the tab across a reload.
  await page.waitForSelector('#auth.shown');
  await page.type('#secret', SECRET);
  await page.click('#auth button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#gateways tr[data-gateway]').length === 2);
  await page.reload({ waitUntil: 'load' });

  // Both gateways, the fast one marked as in use.
  await page.waitForFunction(() => document.querySelectorAll('#gateways tr[data-gateway]').length === 2);
  assert.deepEqual(await page.$$eval('#gateways tr[data-gateway]', (rows) => rows.map((r) => r.dataset.gateway)), ['eu', 'us']);
  assert.equal(await page.$eval('#auth', (e) => e.classList.contains('shown')), false);
  await page.waitForSelector('#gateways tr.in-use[data-gateway="eu"] .badge.use');
  assert.equal(await page.$$eval('#gateways tr.in-use', (rows) => rows.length), 1);

  // The ping plot gains points as selections come in.
  const points = () => page.$eval('#gateways tr[data-gateway="us"] canvas', (c) => Number(c.dataset.points));
  const before = await points();
  await page.waitForFunction((n) => Number(document.querySelector('#gateways tr[data-gateway="us"] canvas').dataset.points) >= n + 2, {}, before);

  // A live connection through the proxy: its row's bytes grow.
  const { socket, reply } = await socks.connect(proxyPort, '127.0.0.1', source.port);
  assert.equal(reply[1], 0);
  socket.on('error', () => {});
  const ended = new Promise((resolve) => { socket.once('end', resolve); socket.once('close', resolve); });
  socket.resume();
  const row = `#connections tr[data-id]`;
  await page.waitForFunction((sel) => {
    const r = document.querySelector(sel);
    return r && Number(r.querySelector('.down').dataset.bytes) > 0;
  }, {}, row);
  const cells = await page.$eval(row, (r) => [...r.cells].slice(0, 3).map((c) => c.textContent));
  assert.deepEqual(cells, [`127.0.0.1:${source.port}`, 'tunnel', 'eu']);
  const down1 = await page.$eval(`${row} .down`, (c) => Number(c.dataset.bytes));
  await page.waitForFunction((sel, n) => Number(document.querySelector(sel).dataset.bytes) > n, {}, `${row} .down`, down1);
  await page.waitForFunction(() => Number(document.querySelector('#traffic').dataset.points) >= 2);

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'control-dashboard.png'), fullPage: true });

  // Close: the client sees its connection end, and the row goes.
  await page.click(`${row} button.close`);
  await ended;
  await page.waitForFunction((sel) => !document.querySelector(sel), {}, row);

  // Lock the other gateway: the page marks it, and the next tunnel goes there.
  await page.click('#gateways tr[data-gateway="us"] button.lock');
  await page.waitForSelector('#gateways tr.in-use[data-gateway="us"] .badge.lock');
  eu.resetRecords();
  us.resetRecords();
  const next = await socks.connect(proxyPort, '127.0.0.1', source.port);
  assert.equal(next.reply[1], 0);
  await socks.readExactly(next.socket, 2048);
  next.socket.destroy();
  assert.deepEqual(us.requests.filter((q) => q.type === 0).map((q) => q.body.dst_port), [source.port]);
  assert.equal(eu.requests.filter((q) => q.type === 0).length, 0);
  assert.equal(await page.$eval('#locked', (e) => e.textContent), 'us');

  assert.deepEqual(pageErrors, []);
  await browser.close();
  const exit = await cli.stop('SIGTERM');
  assert.equal(exit.code, 0, exit.stderr);
  assert.ok(!exit.stdout.includes(SECRET) && !exit.stderr.includes(SECRET), 'the secret is never printed');
});
