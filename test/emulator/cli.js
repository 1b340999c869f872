'use strict';
// The gateway emulator as a process driven by JSON lines, for tests written in
// other languages. One command per stdin line, exactly one reply line per
// command on stdout; nothing else is ever written to stdout (diagnostics go to
// stderr), so a reader can take every stdout line as a reply.
//
// On start:  {"ready":true,"caPem":"...","otherCaPem":"..."}
// Commands (an "id" is echoed in the reply):
//   {"id":1,"cmd":"start","name":"gw1","cert":"default","host":"127.0.0.1","port":0,
//    "tlsVersion":"TLSv1.2","script":{...}}  -> {"id":1,"ok":true,"port":P,"address":"127.0.0.1:P"}
//   {"cmd":"script","name":"gw1","script":{...}}         -> {"ok":true}
//   {"cmd":"requests","name":"gw1"}  -> {"ok":true,"requests":[...],"maxConcurrentStatus":k,"connections":n,
//                                        "handshakes":h,"resumedHandshakes":r,"waiting":w}
//   {"cmd":"closeWaiting","name":"gw1"} -> ends the connections that sent no request yet
//   {"cmd":"reset","name":"gw1"}                         -> {"ok":true}
//   {"cmd":"stop","name":"gw1","reset":false}            -> {"ok":true}
//      ("reset": true aborts the gateway's connections with a TCP reset)
//   {"cmd":"quit"}                                       -> {"ok":true}, then exit
// A failed command answers {"id":..,"ok":false,"error":"text"}. Stopping a
// gateway forgets it, so its name may be started again (with "port" to come
// back on the same address). The process exits when stdin closes.

const readline = require('node:readline');
const { GatewayEmulator } = require('./gateway-emulator');
const { sharedCerts } = require('./certs');

// Anything printed by accident must not be mistaken for a reply.
console.log = console.error;
console.info = console.error;

const gateways = new Map();
let certs;

function reply(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function gatewayNamed(name) {
  const gw = gateways.get(name);
  if (!gw) throw new Error(`no gateway named "${name}"`);
  return gw;
}

async function stopAll() {
  const all = [...gateways.values()];
  gateways.clear();
  await Promise.all(all.map((gw) => gw.stop()));
}

async function run(cmd) {
  switch (cmd.cmd) {
    case 'start': {
      if (typeof cmd.name !== 'string' || cmd.name === '') throw new Error('start needs a "name"');
      if (gateways.has(cmd.name)) throw new Error(`gateway "${cmd.name}" is already running`);
      const gw = new GatewayEmulator({
        name: cmd.name,
        host: cmd.host || '127.0.0.1',
        port: cmd.port || 0,
        cert: cmd.cert || 'default',
        tlsVersion: cmd.tlsVersion,
        certs,
        script: cmd.script,
      });
      await gw.start();
      gateways.set(cmd.name, gw);
      return { port: gw.port, address: gw.address };
    }
    case 'script':
      gatewayNamed(cmd.name).setScript(cmd.script);
      return {};
    case 'requests': {
      const gw = gatewayNamed(cmd.name);
      return { requests: gw.requests, maxConcurrentStatus: gw.maxConcurrentStatus, connections: gw.connections, handshakes: gw.handshakes, resumedHandshakes: gw.resumedHandshakes, waiting: gw.waiting };
    }
    case 'closeWaiting':
      gatewayNamed(cmd.name).closeWaiting();
      return {};
    case 'reset':
      gatewayNamed(cmd.name).resetRecords();
      return {};
    case 'stop': {
      const gw = gatewayNamed(cmd.name);
      gateways.delete(cmd.name);
      await gw.stop({ reset: cmd.reset === true });
      return {};
    }
    case 'quit':
      return {};
    default:
      throw new Error(`unknown command "${cmd.cmd}"`);
  }
}

async function handleLine(line) {
  if (line.trim() === '') return false;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (err) {
    reply({ ok: false, error: `bad command line: ${err.message}` });
    return false;
  }
  const id = cmd && typeof cmd === 'object' ? cmd.id : undefined;
  try {
    const result = await run(cmd || {});
    reply({ id, ok: true, ...result });
  } catch (err) {
    reply({ id, ok: false, error: err.message });
  }
  return cmd && cmd.cmd === 'quit';
}

async function shutdown(code) {
  try {
    await stopAll();
  } finally {
    process.exit(code);
  }
}

function main() {
  try {
    certs = sharedCerts();
  } catch (err) {
    process.stderr.write(`gateway emulator: ${err.message}\n`);
    process.exit(1);
  }
  reply({ ready: true, caPem: certs.caPem, otherCaPem: certs.otherCaPem });

  // Commands run one after another, so replies keep the order of the commands.
  let queue = Promise.resolve();
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  rl.on('line', (line) => {
    queue = queue.then(async () => {
      if (await handleLine(line)) await shutdown(0);
    });
  });
  rl.on('close', () => {
    queue = queue.then(() => shutdown(0));
  });
}

main();
