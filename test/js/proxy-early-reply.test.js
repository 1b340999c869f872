'use strict';
// earlyReply: with a gateway in use, the SOCKS5 success reply (and HTTP
// CONNECT's 200) goes out before the gateway answers the tunnel request, the
// client's first bytes go right behind that request, and a refusal closes
// the client's connection and is counted; all of this once a tunnel of the
// gateway has stayed inside TLS. The emulator's gateway delays its
// answers so that the order shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const http = require('node:http');

const { GatewayClient } = require('../../index.js');
const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');
const { startProxyOnFreePort } = require('./helpers/ports');

const certs = sharedCerts();
const ANSWER_DELAY_MS = 400;

// SOCKS5 CONNECT through the proxy, then `data` sent at once and read back:
// when the reply came and when the echo did, in ms from the start; null
// for the echo when the proxy closed the connection instead, and the code
// of the error that ended the read, if one did.
async function roundTrip(port, echoPort, data = 'first bytes') {
  const t0 = Date.now();
  const { reply, socket } = await socks.connect(port, '127.0.0.1', echoPort);
  const replyMs = Date.now() - t0;
  socket.write(data);
  socket.end();
  let error = null;
  const back = await socks.readAll(socket, 10000).catch((e) => {
    error = e.code ?? e.message;
    return null;
  });
  socket.destroy();
  return { reply: reply[1], replyMs, echo: back === null || back.length === 0 ? null : back.toString(), echoMs: Date.now() - t0, error };
}

test('earlyReply', async (t) => {
  const echoServer = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  await new Promise((r) => echoServer.listen(0, '127.0.0.1', r));
  const echoPort = echoServer.address().port;
  const gw = new GatewayEmulator({ name: 'gw', certs, script: { connect: { delayMs: ANSWER_DELAY_MS } } });
  await gw.start();
  const client = new GatewayClient({ logLevel: 4 });
  t.after(async () => {
    await client.stopProxy().catch(() => {});
    await client.disconnectGateways().catch(() => {});
    await gw.stop();
    echoServer.close();
  });
  await client.connectGateways({ gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem, onReselect() {} });

  // The reply waits for the gateway's answer without the option, and with
  // it until a tunnel of the gateway has stayed inside TLS (the first bytes
  // wait for the answer then anyway): a refusal keeps reply 4.
  const waiting = [
    ['with it, before a tunnel stayed in TLS: refused', { earlyReply: true }, { mode: 'connect_error', delayMs: ANSWER_DELAY_MS }, 4],
    ['with it, before a tunnel stayed in TLS', { earlyReply: true }, { delayMs: ANSWER_DELAY_MS }, 0],
    ['without it', {}, { delayMs: ANSWER_DELAY_MS }, 0],
  ];
  await t.test('the reply waits for the gateway', async () => {
    for (const [name, opts, script, reply] of waiting) {
      gw.setScript({ connect: script });
      const port = await startProxyOnFreePort(client, opts);
      try {
        const r = await roundTrip(port, echoPort);
        assert.equal(r.reply, reply, name);
        assert.ok(r.replyMs >= ANSWER_DELAY_MS - 50, `${name}: reply after ${r.replyMs} ms`);
        if (reply === 0) assert.equal(r.echo, 'first bytes', name);
      } finally {
        await client.stopProxy();
      }
    }
  });

  await t.test('the reply comes before the answer, and the data goes through', async () => {
    const port = await startProxyOnFreePort(client, { earlyReply: true, http: true });
    try {
      // The first tunnel learns that this gateway stays inside TLS; the
      // second sends its bytes behind the request.
      for (let i = 0; i < 2; i++) {
        const r = await roundTrip(port, echoPort, `data ${i}`);
        assert.equal(r.reply, 0);
        assert.ok(r.replyMs < ANSWER_DELAY_MS / 2, `reply after ${r.replyMs} ms`);
        assert.equal(r.echo, `data ${i}`);
        assert.ok(r.echoMs >= ANSWER_DELAY_MS - 50, `echo after ${r.echoMs} ms`);
      }
      const t0 = Date.now();
      const res = await new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, method: 'CONNECT', path: `127.0.0.1:${echoPort}` });
        req.once('connect', (r, socket) => {
          socket.destroy();
          resolve(r);
        });
        req.once('error', reject);
        req.end();
      });
      assert.equal(res.statusCode, 200);
      assert.ok(Date.now() - t0 < ANSWER_DELAY_MS / 2, `200 after ${Date.now() - t0} ms`);
    } finally {
      await client.stopProxy();
    }
  });

  await t.test('a refusal resets the connection and is counted', async () => {
    const port = await startProxyOnFreePort(client, { earlyReply: true });
    try {
      assert.equal((await roundTrip(port, echoPort)).echo, 'first bytes');
      // Refused by the gateway; then a gateway that leaves TLS after bytes
      // went behind the request inside it: they went the wrong way, so that
      // connection fails too, and the next one waits for the answer again.
      const cases = [
        // However the gateway refuses, the client reads an error, never an
        // orderly end that would pass for a complete, empty answer.
        ['refused', { mode: 'connect_error', delayMs: ANSWER_DELAY_MS }, null],
        ['token refused', { mode: 'auth_error', delayMs: ANSWER_DELAY_MS }, null],
        ['gateway closed', { mode: 'close' }, null],
        ['gateway reset', { mode: 'reset' }, null],
        ['"stop_tls" after early bytes', { delayMs: 50, stopTls: true }, null],
        ['"stop_tls" again, bytes after the answer', { delayMs: 50, stopTls: true }, 'first bytes'],
      ];
      for (const [name, script, echo] of cases) {
        gw.setScript({ connect: script });
        const before = client.getProxyStats();
        const r = await roundTrip(port, echoPort);
        assert.equal(r.reply, 0, name);
        assert.equal(r.echo, echo, name);
        assert.equal(r.error, echo === null ? 'ECONNRESET' : null, name);
        const after = client.getProxyStats();
        assert.equal(after.refused - before.refused, echo === null ? 1 : 0, name);
        assert.equal(after.gateways.gw.failed - before.gateways.gw.failed, echo === null ? 1 : 0, name);
      }
    } finally {
      await client.stopProxy();
    }
  });
});
