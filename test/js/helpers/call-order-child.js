'use strict';
// Calls of one client made back to back without awaiting, run as a child
// process by call-order.test.js:
//   node call-order-child.js [repetitions]
// Each row of the table makes its calls, waits for every promise to settle
// and checks the state the client ends in; the child prints one JSON line
// with what each row saw and then has to exit by itself: a proxy or a
// connection left behind would keep it alive.

const net = require('node:net');
const path = require('node:path');

const { GatewayEmulator } = require('../../emulator/gateway-emulator');
const { sharedCerts } = require('../../emulator/certs');
const socks5 = require('./socks5');

const { GatewayClient, GatewayClientError } = require(path.join(__dirname, '..', '..', '..', 'index.js'));

const REPS = Number(process.argv[2] || 100);
// A promise that has not settled by then never will.
const SETTLE_MS = 15000;
const LOGIN = 3;
const CONNECT = 0;

const certs = sharedCerts();
const PROXY = { localHost: '127.0.0.1', localPort: '0' };

function describe(e) {
  if (e instanceof GatewayClientError) return String(e.code);
  return e && e.name ? e.name : String(e);
}

// Settles a call made without awaiting: 'fulfilled', 'rejected:CODE',
// 'threw:CODE' (a synchronous throw) or 'pending'.
function settle(call) {
  let p;
  try {
    p = call();
  } catch (e) {
    return Promise.resolve(`threw:${describe(e)}`);
  }
  if (!(p instanceof Promise)) return Promise.resolve('returned');
  let timer;
  return Promise.race([
    p.then(() => 'fulfilled', (e) => `rejected:${describe(e)}`),
    new Promise((r) => { timer = setTimeout(r, SETTLE_MS, 'pending'); }),
  ]).finally(() => clearTimeout(timer));
}

async function main() {
  // gw2 answers its pings later than the first selection's 10 ms threshold,
  // so the connect chooses gw1 and a lock on gw2 is what moves the login.
  const gw1 = new GatewayEmulator({ name: 'gw1', certs });
  const gw2 = new GatewayEmulator({ name: 'gw2', certs, script: { status: { delayMs: 30 } } });
  // Takes the login and never answers it.
  const mute = new GatewayEmulator({ name: 'mute', certs, script: { radius: { login: [{ mode: 'silent' }] } } });
  await Promise.all([gw1.start(), gw2.start(), mute.start()]);
  const echo = net.createServer((s) => {
    s.on('error', () => {});
    s.pipe(s);
  });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));

  const connectOpts = (...gws) => ({
    gateways: gws.map((g) => ({ name: g.name, address: g.address })),
    caCert: certs.caPem,
    pingTimeoutMs: 500,
    reselectIntervalMs: 600000,
    onReselect: () => {},
  });
  const one = connectOpts(gw1);
  const both = connectOpts(gw1, gw2);

  const st = (c) => c.getStatus();
  const isConnected = (c) => st(c).gatewaysStatus !== null && st(c).activeGatewayName === 'gw1';
  const isDisconnected = (c) => st(c).gatewaysStatus === null && st(c).activeGatewayName === null;
  const proxyPort = (c) => Number(/:(\d+)$/.exec(st(c).proxyAddress)[1]);
  const ensureStopped = (c) => c.stopProxy();
  const ensureRunning = async (c) => {
    if (!st(c).proxyRunning) await c.startProxy(PROXY);
  };
  const ensureDisconnected = (c) => c.disconnectGateways();
  const ensureConnected = async (c) => {
    if (!isConnected(c)) {
      await c.disconnectGateways();
      await c.connectGateways(one);
    }
  };
  const requests = (gw, type) => gw.requests.filter((q) => q.type === type);

  // Each row: setup (awaited before each repetition), the calls made back to
  // back, the outcomes allowed, and a check of the state after they settled
  // (a problem's text, or null).
  const rows = [
    {
      name: 'start+stop',
      setup: ensureStopped,
      calls: (c) => [() => c.startProxy(PROXY), () => c.stopProxy()],
      allowed: ['fulfilled fulfilled'],
      check: (c) => (st(c).proxyRunning || st(c).proxyAddress !== null ? 'proxy running' : null),
    },
    {
      // From a running proxy: stopped, then started again.
      name: 'stop+start',
      setup: ensureRunning,
      calls: (c) => [() => c.stopProxy(), () => c.startProxy(PROXY)],
      allowed: ['fulfilled fulfilled'],
      check: (c) => (st(c).proxyRunning && st(c).proxyAddress ? null : 'proxy not running'),
    },
    {
      name: 'start+start',
      setup: ensureStopped,
      calls: (c) => [() => c.startProxy(PROXY), () => c.startProxy(PROXY)],
      allowed: ['fulfilled rejected:106'],
      check: (c) => (st(c).proxyRunning ? null : 'proxy not running'),
    },
    {
      // The disconnect cuts the connect short; should the connect have ended
      // first, it succeeded, and the disconnect still comes last.
      name: 'connect+disconnect',
      setup: ensureDisconnected,
      calls: (c) => [() => c.connectGateways(one), () => c.disconnectGateways()],
      allowed: ['rejected:121 fulfilled', 'fulfilled fulfilled'],
      check: (c) => (isDisconnected(c) ? null : `connected: ${JSON.stringify(st(c))}`),
    },
    {
      // From a connection: the connect is accepted while the disconnect is
      // pending, and runs after it.
      name: 'disconnect+connect',
      setup: ensureConnected,
      calls: (c) => [() => c.disconnectGateways(), () => c.connectGateways(one)],
      allowed: ['fulfilled fulfilled'],
      check: (c) => (isConnected(c) ? null : `not connected: ${JSON.stringify(st(c))}`),
    },
    {
      name: 'connect+disconnect+connect',
      setup: ensureDisconnected,
      calls: (c) => [() => c.connectGateways(one), () => c.disconnectGateways(), () => c.connectGateways(one)],
      allowed: ['rejected:121 fulfilled fulfilled', 'fulfilled fulfilled fulfilled'],
      check: (c) => (isConnected(c) ? null : `not connected: ${JSON.stringify(st(c))}`),
    },
    {
      // A login that its gateway never answers, overtaken by a disconnect.
      name: 'login+disconnect',
      setup: async (c) => {
        await c.disconnectGateways();
        await c.connectGateways(connectOpts(mute));
      },
      calls: (c) => [() => c.loginRadius('u', 'p'), () => c.disconnectGateways()],
      allowed: ['rejected:121 fulfilled'],
      check: (c) => (isDisconnected(c) ? null : `connected: ${JSON.stringify(st(c))}`),
    },
    {
      // Checked against the pending connect's list and applied once it
      // succeeds: the login goes to gw2 although gw1 was chosen.
      name: 'connect+lock',
      setup: async (c) => {
        await c.disconnectGateways();
        gw1.resetRecords();
        gw2.resetRecords();
      },
      calls: (c) => [() => c.connectGateways(both), () => c.lockGateway('gw2')],
      allowed: ['fulfilled returned'],
      check: async (c, seen) => {
        // Counts the repetitions where the lock, not the choice, sent the login to gw2.
        if (st(c).activeGatewayName === 'gw1') seen.lockOverChoice = (seen.lockOverChoice || 0) + 1;
        const r = await c.loginRadius('u', 'p');
        const got = [requests(gw1, LOGIN).length, requests(gw2, LOGIN).length];
        return r.resultType === 1 && got[0] === 0 && got[1] === 1 ? null : `login went to gw1/gw2 ${got}`;
      },
    },
    {
      // An unlock queued behind the lock ends it: the login follows the choice.
      name: 'connect+lock+unlock',
      setup: async (c) => {
        await c.disconnectGateways();
        gw1.resetRecords();
        gw2.resetRecords();
      },
      calls: (c) => [() => c.connectGateways(both), () => c.lockGateway('gw2'), () => c.unlockGateway()],
      allowed: ['fulfilled returned returned'],
      check: async (c) => {
        const chosen = st(c).activeGatewayName;
        const r = await c.loginRadius('u', 'p');
        const got = [requests(gw1, LOGIN).length, requests(gw2, LOGIN).length];
        const want = chosen === 'gw1' ? [1, 0] : [0, 1];
        return r.resultType === 1 && got.join() === want.join() ? null : `chose ${chosen}, login went to gw1/gw2 ${got}`;
      },
    },
    {
      // An unknown name is refused at once; the connect goes on unlocked.
      name: 'connect+lock unknown',
      setup: ensureDisconnected,
      calls: (c) => [() => c.connectGateways(both), () => c.lockGateway('nope')],
      allowed: ['fulfilled threw:99'],
      check: (c) => (st(c).activeGatewayName === 'gw1' ? null : `active ${st(c).activeGatewayName}`),
    },
    {
      // The token set while the connect is pending is the one the next
      // tunnel carries.
      name: 'connect+setToken',
      setup: async (c, rep) => {
        await c.disconnectGateways();
        await ensureRunning(c);
        gw1.resetRecords();
        c.token = `tok-${rep}`;
      },
      calls: (c) => [() => c.connectGateways(one), () => c.setToken(c.token)],
      allowed: ['fulfilled returned'],
      check: async (c) => {
        const { socket, reply } = await socks5.connect(proxyPort(c), '127.0.0.1', echo.address().port);
        socket.destroy();
        const tokens = requests(gw1, CONNECT).map((q) => q.body.token);
        return reply[1] === 0 && tokens.length === 1 && tokens[0] === c.token
          ? null : `reply ${reply[1]}, tunnel tokens ${JSON.stringify(tokens)}`;
      },
    },
  ];

  const out = { reps: REPS, rows: {} };
  for (const row of rows) {
    const c = new GatewayClient({ logLevel: 3 });
    const seen = { outcomes: {}, problems: [], ms: 0 };
    const t0 = Date.now();
    for (let rep = 0; rep < REPS; rep++) {
      try {
        await row.setup(c, rep);
        // Every call is made before any is awaited.
        const outcome = (await Promise.all(row.calls(c).map(settle))).join(' ');
        seen.outcomes[outcome] = (seen.outcomes[outcome] || 0) + 1;
        const problem = outcome.includes('pending') ? 'a call never settled' : await row.check(c, seen);
        if (!row.allowed.includes(outcome)) seen.problems.push(`rep ${rep}: outcome ${outcome}`);
        if (problem) seen.problems.push(`rep ${rep}: ${problem}`);
      } catch (e) {
        seen.problems.push(`rep ${rep}: ${describe(e)} ${e && e.message}`);
      }
      if (seen.problems.length >= 5) break;
    }
    seen.ms = Date.now() - t0;
    try {
      await c.stopProxy();
      await c.disconnectGateways();
    } catch (e) {
      seen.problems.push(`clean-up: ${describe(e)} ${e && e.message}`);
    }
    out.rows[row.name] = seen;
  }

  await Promise.all([gw1.stop(), gw2.stop(), mute.stop()]);
  echo.close();
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

main().catch((e) => {
  process.stdout.write(`${JSON.stringify({ error: String(e && e.stack || e) })}\n`);
  process.exitCode = 1;
});
