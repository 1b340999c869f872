'use strict';
// Calls cut short by their AbortSignal while the gateway keeps them waiting,
// run as a child process by abort.test.js so that nothing else moves the
// thread and descriptor counts:
//   node abort-child.js [tries]
// Scenarios: a login its gateway takes and never answers; a ping pass and a
// connect against gateways that accept TCP and never finish the TLS
// handshake. Each is aborted with the default reason and with one of ours;
// the child reports how long each rejection took after abort(), whether it
// was the signal's reason, whether the gateway saw its connections closed,
// and the counts. Last, a connected client with a running proxy is closed,
// after which the child must exit by itself.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const { GatewayEmulator } = require('../../emulator/gateway-emulator');
const { sharedCerts } = require('../../emulator/certs');
const { sleep, counts, backToIdle } = require('./child-process');

const INDEX = path.join(__dirname, '..', '..', '..', 'index.js');
const TRIES = Number(process.argv[2] || 5);
// Far below every time-out the calls would otherwise run to (the login's
// 30 s, the first selection's 3 s, the ping pass's PING_TIMEOUT_MS): a call
// still pending by then was not cut short.
const CUT_SHORT_MS = 2000;
const PING_TIMEOUT_MS = 4000;


async function until(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(5);
  return pred();
}

// A server that takes TCP connections and never answers the TLS handshake.
async function silentServer() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    // Reads (and drops) the ClientHello, so that the client's close is seen.
    s.resume();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    address: `127.0.0.1:${server.address().port}`,
    sockets,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// One abort: starts the call, waits until the gateway holds it (`held`),
// aborts, and times the rejection from abort() on.
async function abortOnce(start, held, reason) {
  const ac = new AbortController();
  let settled = null;
  let call;
  try {
    call = start(ac.signal);
  } catch (e) {
    return { ms: null, note: `threw: ${describe({ error: e })}` };
  }
  const p = call.then(
    () => ({ fulfilled: true }),
    (e) => ({ error: e, at: performance.now() }),
  );
  p.then((s) => (settled = s));
  if (!(await until(() => held() || settled, 5000)) || settled) {
    return { ms: null, note: settled ? `settled before the abort: ${describe(settled)}` : 'gateway never held the call' };
  }
  const t0 = performance.now();
  if (reason === undefined) ac.abort();
  else ac.abort(reason);
  const r = await Promise.race([p, sleep(CUT_SHORT_MS).then(() => null)]);
  if (!r) return { ms: null, note: 'not cut short' };
  return {
    ms: r.at !== undefined ? Math.round((r.at - t0) * 10) / 10 : null,
    // The very object the signal holds: the default AbortError or ours.
    reasonOk: r.error === ac.signal.reason,
    reasonName: r.error && r.error.name,
    note: r.fulfilled ? 'fulfilled' : undefined,
  };
}

function describe(s) {
  if (s.fulfilled) return 'fulfilled';
  const e = s.error;
  return e && e.code !== undefined ? `code ${e.code} ${e.message}` : String(e);
}

async function scenario(name, { setup, start, held, gatewayClosed, teardown }) {
  const base = counts();
  const ctx = await setup();
  // What a client doing nothing has (a connected one keeps its selector).
  const ready = counts();
  const out = { tries: {} };
  let failed = false;
  for (const [label, reason] of [['default', undefined], ['custom', new Error('custom reason')]]) {
    const tries = [];
    // After a call that was not cut short the scenario stops: that call is
    // still running and would stand in the way of the next.
    for (let i = 0; i < TRIES && !failed; i++) {
      const r = await abortOnce((signal) => start(ctx, signal), () => held(ctx), reason);
      // The gateway's end of each connection of the call is closed.
      r.gatewayClosed = await until(() => gatewayClosed(ctx), 3000);
      tries.push(r);
      failed = r.ms === null;
    }
    out.tries[label] = tries;
  }
  out.afterAborts = await backToIdle(ready);
  await teardown(ctx);
  out.afterTeardown = await backToIdle(base);
  results[name] = out;
}

const results = {};

async function main() {
  const certs = sharedCerts();
  // Takes the TLS connection and the RADIUS request, never answers it.
  const mute = new GatewayEmulator({ name: 'mute', certs, script: { radius: { login: [{ mode: 'silent' }] } } });
  await mute.start();
  const silent = await silentServer();
  const gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  // Warm up what Node starts lazily (its worker pool) before the baselines.
  await fs.promises.readFile(__filename);
  await new Promise((r) => require('node:dns').lookup('localhost', r));
  const { GatewayClient } = require(INDEX);
  const logins = () => mute.requests.filter((q) => q.type === 3).length;
  const silentList = [{ name: 's1', address: silent.address }, { name: 's2', address: silent.address }];

  await scenario('login', {
    setup: async () => {
      const c = new GatewayClient({ logLevel: 3 });
      await c.connectGateways({ gateways: [{ name: 'mute', address: mute.address }], caCert: certs.caPem,
        pingTimeoutMs: 1000, reselectIntervalMs: 600000, onReselect: () => {} });
      // The connect's own pings are answered and closed first.
      await until(() => mute.exchanges.size === 0, 3000);
      return { c };
    },
    start: (ctx, signal) => {
      ctx.logins = logins();
      return ctx.c.loginRadius('u', 'p', { signal });
    },
    held: (ctx) => logins() > ctx.logins,
    gatewayClosed: () => mute.exchanges.size === 0,
    teardown: (ctx) => ctx.c.disconnectGateways(),
  });

  await scenario('testGateways', {
    setup: async () => ({ c: new GatewayClient({ logLevel: 3 }) }),
    start: (ctx, signal) => ctx.c.testGateways({ gateways: silentList, caCert: certs.caPem,
      pingTimeoutMs: PING_TIMEOUT_MS, signal }),
    held: () => silent.sockets.size === 2,
    gatewayClosed: () => silent.sockets.size === 0,
    teardown: async () => {},
  });

  await scenario('connectGateways', {
    setup: async () => ({ c: new GatewayClient({ logLevel: 3 }) }),
    start: (ctx, signal) => ctx.c.connectGateways({ gateways: silentList, caCert: certs.caPem,
      pingTimeoutMs: PING_TIMEOUT_MS, reselectIntervalMs: 600000, onReselect: () => {}, signal }),
    held: () => silent.sockets.size === 2,
    gatewayClosed: () => silent.sockets.size === 0,
    teardown: async (ctx) => {
      // An aborted connect leaves the client disconnected.
      results.connectLeftDisconnected = ctx.c.getStatus().gatewaysStatus === null;
      await ctx.c.disconnectGateways();
    },
  });

  // close() on a connected client with a running proxy lets go of both: the
  // port is free again and the process exits by itself below.
  const c = new GatewayClient({ logLevel: 3 });
  await c.connectGateways({ gateways: [{ name: 'gw', address: gw.address }], caCert: certs.caPem,
    reselectIntervalMs: 600000, onReselect: () => {} });
  await c.startProxy({ localHost: '127.0.0.1', localPort: '0' });
  const port = Number(/:(\d+)$/.exec(c.getStatus().proxyAddress)[1]);
  await c.close();
  results.closed = {
    portFree: await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    }),
  };

  await Promise.all([mute.stop(), gw.stop(), silent.close()]);
  process.stdout.write(`${JSON.stringify(results)}\n`);
}

main().catch((e) => {
  // The gateways and clients may still be up: nothing else ends the process.
  process.stdout.write(`${JSON.stringify({ ...results, error: String(e && e.stack || e) })}\n`);
  process.exit(1);
});
