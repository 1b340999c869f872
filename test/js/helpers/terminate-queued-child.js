'use strict';
// A Worker that queues gateway tests as fast as it can, terminated while
// thousands are queued; run as a child process by terminate-queued.test.js:
//   node terminate-queued-child.js <empty|gateway|silent> <cycles> <delayMs>...
// For each delay, <cycles> Workers each load the addon, post 'ready' and
// call testGateways in a loop that never yields, with an empty list, with
// one gateway (an emulator of this process, so that every call costs a
// handshake) or with one that accepts and never answers (every call then
// runs until its 30 s ping time-out); the main thread terminates each
// <delay> ms after 'ready' and times terminate().
// Prints one JSON line: per delay the slowest terminate() and the most calls
// a Worker had queued, then the threads and descriptors after all cycles.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { GatewayEmulator } = require('../../emulator/gateway-emulator');
const { sharedCerts } = require('../../emulator/certs');
const { backToIdle, counts } = require('./child-process');

const INDEX = path.join(__dirname, '..', '..', '..', 'index.js');
const [mode, cyclesArg, ...delayArgs] = process.argv.slice(2);
const CYCLES = Number(cyclesArg);
const DELAYS = delayArgs.map(Number);
// A Worker that has not ended by then is stuck.
const CYCLE_DEADLINE_MS = 60000;

// The count of calls made is published every 256 calls: the loop never
// yields, so no message could carry it.
const SOURCE = `
const { parentPort, workerData: w } = require('node:worker_threads');
const { GatewayClient } = require(w.index);
const made = new Int32Array(w.made);
const c = new GatewayClient({ logLevel: 3 });
const options = w.gw ? { gateways: [{ address: w.gw }], caCert: w.ca, pingTimeoutMs: 30000 } : { gateways: [] };
parentPort.postMessage('ready');
for (let n = 1; ; n++) {
  c.testGateways(options).catch(() => {});
  if ((n & 255) === 0) Atomics.store(made, 0, n);
}
`;

function cycle(delayMs, gateway) {
  return new Promise((resolve) => {
    const made = new SharedArrayBuffer(4);
    const w = new Worker(SOURCE, { eval: true, workerData: { index: INDEX, made, ...gateway } });
    const out = { terminateMs: null, queued: 0, messages: [] };
    const deadline = setTimeout(() => {
      out.stuck = true;
      w.terminate();
    }, CYCLE_DEADLINE_MS);
    w.on('message', (m) => {
      if (m !== 'ready') return out.messages.push(m);
      setTimeout(async () => {
        out.queued = Atomics.load(new Int32Array(made), 0);
        const t0 = process.hrtime.bigint();
        await w.terminate();
        out.terminateMs = Number(process.hrtime.bigint() - t0) / 1e6;
      }, delayMs);
    });
    w.on('error', (e) => out.messages.push(`worker error: ${(e && e.stack) || e}`));
    w.on('exit', () => {
      clearTimeout(deadline);
      // terminate()'s own promise resolves after 'exit'.
      setImmediate(() => resolve(out));
    });
  });
}

async function main() {
  let emulator = null;
  let gateway = {};
  if (mode === 'gateway') {
    const certs = sharedCerts();
    emulator = new GatewayEmulator({ name: 'gw', certs });
    await emulator.start();
    gateway = { gw: emulator.address, ca: certs.caPem };
  } else if (mode === 'silent') {
    const held = new Set();
    emulator = net.createServer((s) => {
      held.add(s);
      s.on('close', () => held.delete(s));
      s.on('error', () => {});
    });
    emulator.stop = () => {
      for (const s of held) s.destroy();
      return new Promise((r) => emulator.close(r));
    };
    await new Promise((r) => emulator.listen(0, '127.0.0.1', r));
    gateway = { gw: `127.0.0.1:${emulator.address().port}`, ca: sharedCerts().caPem };
  } else if (mode !== 'empty') {
    throw new Error(`unknown mode ${mode}`);
  }
  // Warm up what Node starts lazily (its worker pool, and descriptors it
  // opens for the first Worker) before the baseline.
  await fs.promises.readFile(__filename);
  await cycle(5, gateway);
  const base = counts();
  const result = { delays: {} };
  for (const delay of DELAYS) {
    const runs = [];
    for (let i = 0; i < CYCLES; i++) {
      const r = await cycle(delay, gateway);
      runs.push(r);
      if (r.stuck) break;
    }
    result.delays[delay] = {
      cycles: runs.length,
      stuck: runs.filter((r) => r.stuck).length,
      maxTerminateMs: Math.max(...runs.map((r) => r.terminateMs ?? Infinity)),
      maxQueued: Math.max(...runs.map((r) => r.queued)),
      messages: [...new Set(runs.flatMap((r) => r.messages))].slice(0, 5),
    };
  }
  if (emulator) await emulator.stop();
  result.counts = await backToIdle(base);
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

main().catch((e) => {
  process.stdout.write(`${JSON.stringify({ error: String((e && e.stack) || e) })}\n`);
  process.exitCode = 1;
});
