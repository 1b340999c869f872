'use strict';
// The child side of ProxyAgent (proxy-agent.js): a node process that holds
// gateway clients of the addon and runs commands read as JSON lines on stdin.
// Exactly one reply line per command on stdout, plus event lines
// {"event":"reselect",...}; nothing else goes to stdout. The addon's log lines
// go to stderr untouched, which is what the tests read.
//
// Commands: {"id", "cmd", ...}:
//   ping                                     -> {}
//   new {name, logLevel}                     -> {}
//   startProxy {client, host}                -> {port}   (a free port, retried)
//   stopProxy {client} | disconnect {client} -> {}
//   connect {client, gateways, caCert, pingTimeoutMs, reselectIntervalMs, pingThreasholdMs}
//   test {client, gateways, caCert, pingTimeoutMs} -> {statuses}
//   status {client} -> {status};  lock {client, name};  setToken {client, token}
//   login {client, login, password}          -> {result} (a challenge state kept as result.state = id)
//   challenge {client, state, answer}        -> {result}
//   drop {state}                             -> {}  (forgets the state object)
//   gc                                       -> {}  (needs --expose-gc)
//   fill                                     -> {filled}  (opens /dev/null until no descriptor is left)
//   free                                     -> {}  (closes what fill opened)
//   exit {code}                              -> no reply: process.exit(code)
//   release                                  -> {}, then stdin is let go so the
//                                               process ends when nothing else holds it
// A failed command answers {"id", "ok": false, "error": {name, code, message}}.

const fs = require('node:fs');
const readline = require('node:readline');

const { GatewayClient, GatewayClientError } = require(process.env.GW_INDEX || '../../../index.js');
const { freePort } = require('./ports');

console.log = console.error;
console.info = console.error;

const clients = new Map();
const filled = [];
const states = new Map();
let nextState = 1;

function reply(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function client(name) {
  const c = clients.get(name);
  if (!c) throw new Error(`no client named "${name}"`);
  return c;
}

function loginResult(r) {
  const out = { ...r };
  if (r.radiusLoginCtx) {
    const id = nextState++;
    states.set(id, r.radiusLoginCtx);
    out.radiusLoginCtx = { gatewayName: r.radiusLoginCtx.gatewayName, login: r.radiusLoginCtx.login };
    out.state = id;
  }
  return out;
}

async function run(cmd) {
  switch (cmd.cmd) {
    case 'ping':
      return {};
    case 'new':
      clients.set(cmd.name, new GatewayClient({ logLevel: cmd.logLevel ?? 3 }));
      return {};
    case 'startProxy': {
      const c = client(cmd.client);
      const host = cmd.host ?? '127.0.0.1';
      for (let i = 0; i < 10; i++) {
        const port = await freePort(host || '127.0.0.1');
        try {
          await c.startProxy({ localHost: host, localPort: String(port) });
          return { port };
        } catch (e) {
          if (!(e instanceof GatewayClientError) || e.code !== 107) throw e;
        }
      }
      throw new Error('no free port for the proxy');
    }
    case 'stopProxy':
      await client(cmd.client).stopProxy();
      return {};
    case 'disconnect':
      await client(cmd.client).disconnectGateways();
      return {};
    case 'connect': {
      const name = cmd.client;
      await client(name).connectGateways({
        gateways: cmd.gateways,
        caCert: cmd.caCert,
        pingTimeoutMs: cmd.pingTimeoutMs ?? 1000,
        reselectIntervalMs: cmd.reselectIntervalMs ?? 60000,
        pingThreasholdMs: cmd.pingThreasholdMs ?? 10,
        onReselect: (ev) => reply({ event: 'reselect', client: name, ...ev }),
      });
      return {};
    }
    case 'test':
      return {
        statuses: await client(cmd.client).testGateways({
          gateways: cmd.gateways, caCert: cmd.caCert, pingTimeoutMs: cmd.pingTimeoutMs ?? 1000,
        }),
      };
    case 'status':
      return { status: client(cmd.client).getStatus() };
    case 'lock':
      client(cmd.client).lockGateway(cmd.name);
      return {};
    case 'setToken':
      client(cmd.client).setToken(cmd.token);
      return {};
    case 'login':
      return { result: loginResult(await client(cmd.client).loginRadius(cmd.login, cmd.password)) };
    case 'challenge': {
      const st = states.get(cmd.state);
      if (!st) throw new Error(`no state ${cmd.state}`);
      return { result: loginResult(await client(cmd.client).loginRadiusChallenge(st, cmd.answer)) };
    }
    case 'drop':
      states.delete(cmd.state);
      return {};
    case 'gc':
      global.gc();
      return {};
    case 'fill':
      for (;;) {
        try {
          filled.push(fs.openSync('/dev/null', 'r'));
        } catch {
          return { filled: filled.length };
        }
      }
    case 'free':
      while (filled.length) fs.closeSync(filled.pop());
      return {};
    case 'exit':
      process.exit(cmd.code ?? 0);
      return {};
    case 'release':
      return {};
    default:
      throw new Error(`unknown command "${cmd.cmd}"`);
  }
}

const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', async (line) => {
  if (line.trim() === '') return;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (err) {
    reply({ ok: false, error: { message: `bad command line: ${err.message}` } });
    return;
  }
  try {
    const result = await run(cmd);
    reply({ id: cmd.id, ok: true, ...result });
    if (cmd.cmd === 'release') {
      rl.close();
      process.stdin.destroy();
    }
  } catch (err) {
    reply({ id: cmd.id, ok: false, error: { name: err.name, code: err.code, message: err.message } });
  }
});
