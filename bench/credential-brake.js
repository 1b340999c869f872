#!/usr/bin/env node
'use strict';
// How fast a local guesser can try passwords on a proxy with credentials,
// and how long the client that knows the password waits meanwhile. Each
// strategy runs against a fresh proxy on loopback, for a few seconds:
//
//   timing    100 attempts at a time from 127.0.0.1, each given up 40 ms
//             after its credentials were sent (a brake that answers a right
//             password at once tells everything by then)
//   fresh     50 at a time, every attempt from a new 127.x.y.z address,
//             each waiting for its answer
//   parallel  200 at a time from 127.0.0.1, each waiting for its answer
//   crowd     the same with 400 at a time
//
// "answered/s" counts the guesses whose outcome the guesser learned from an
// answer; "assumed/s" the attempts it gave up on and took for wrong. The
// password is the guess numbered PASS_AT; "found" says whether and when the
// guesser learned it. Once a second the right client logs in from
// 127.0.0.1; its waits (credentials sent to answer) are printed.
//
//   node bench/credential-brake.js [path/to/index.js] [seconds]
//   (ONLY=parallel-socks,timing-http runs just those)

const { execFile } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');

const indexPath = path.resolve(process.argv[2] || path.join(__dirname, '..', 'index.js'));
const SECONDS = Number(process.argv[3] || 6);

const USER = 'alice';
const PASS = 'guess-3000';
const PASS_AT = 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function socksBytes(pass) {
  const u = Buffer.from(USER);
  const p = Buffer.from(pass);
  return Buffer.concat([Buffer.from([5, 1, 2, 1, u.length]), u, Buffer.from([p.length]), p]);
}

function httpBytes(pass) {
  const auth = Buffer.from(`${USER}:${pass}`).toString('base64');
  return Buffer.from(`CONNECT 127.0.0.1:9 HTTP/1.1\r\nProxy-Authorization: Basic ${auth}\r\n\r\n`);
}

// One attempt: resolves with 'right', 'wrong', or 'gave-up' (no answer
// within giveUpMs), and the ms from the write to the answer.
function attempt(port, proto, pass, { localAddress = '127.0.0.1', giveUpMs = 15000 } = {}) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port, localAddress });
    let got = Buffer.alloc(0);
    let start = 0;
    let done = false;
    const finish = (verdict) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ verdict, ms: Date.now() - start });
    };
    const timer = setTimeout(() => finish('gave-up'), giveUpMs);
    sock.on('error', () => finish('gave-up'));
    sock.on('close', () => finish('gave-up'));
    sock.on('connect', () => {
      start = Date.now();
      sock.write(proto === 'http' ? httpBytes(pass) : socksBytes(pass));
    });
    sock.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (proto === 'http') {
        const text = got.toString('latin1');
        if (!text.includes('\r\n\r\n')) return;
        // The right password gets as far as the dial of 127.0.0.1:9.
        finish(text.startsWith('HTTP/1.1 407') ? 'wrong' : 'right');
      } else if (got.length >= 4) {
        finish(got[3] === 0 ? 'right' : 'wrong');
      }
    });
  });
}

async function startProxy(http) {
  const { GatewayClient } = require(indexPath);
  const client = new GatewayClient({ logLevel: 0, onLog: () => {} });
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0', username: USER, password: PASS, http });
  const port = Number(client.getStatus().proxyAddress.split(':').pop());
  return { client, port };
}

function freshAddress(i) {
  const n = i + 1;
  return `127.${1 + ((n >> 16) & 0xfe)}.${(n >> 8) & 0xff}.${(n & 0xff) || 1}`;
}

// Logs in with the right password once a second, from 1.5 s on, until
// `forMs` has passed; resolves with its waits (ms, or the verdict when it
// was not let in).
function spawnRightClient(port, proto, forMs) {
  const code = `
    const b = require(${JSON.stringify(__filename)});
    b.rightClient(${port}, ${JSON.stringify(proto)}, ${forMs}).then((w) => console.log(JSON.stringify(w)));`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', code], { env: { ...process.env, BRAKE_CHILD: '1' } }, (err, stdout) => {
      if (err) reject(err);
      else resolve(JSON.parse(stdout));
    });
  });
}

async function rightClient(port, proto, forMs) {
  const deadline = Date.now() + forMs;
  const waits = [];
  await sleep(1500);
  while (Date.now() < deadline) {
    const r = await attempt(port, proto, PASS, { giveUpMs: 15000 });
    waits.push(r.verdict === 'right' ? r.ms : `${r.verdict}@${r.ms}`);
    await sleep(1000);
  }
  return waits;
}

async function run(name, proto, { concurrency, giveUpMs, fresh }) {
  const { client, port } = await startProxy(proto === 'http');
  const deadline = Date.now() + SECONDS * 1000;
  const counts = { answered: 0, assumed: 0, attempts: 0 };
  let next = 1;
  let found = null;
  const t0 = Date.now();
  const worker = async () => {
    while (Date.now() < deadline) {
      const i = next++;
      const pass = i === PASS_AT ? PASS : `guess-${i}`;
      const r = await attempt(port, proto, pass, { localAddress: fresh ? freshAddress(i) : '127.0.0.1', giveUpMs });
      if (Date.now() > deadline && r.verdict === 'gave-up') break;
      counts.attempts++;
      if (r.verdict === 'gave-up') counts.assumed++;
      else counts.answered++;
      if (r.verdict === 'right' && found === null) found = (Date.now() - t0) / 1000;
    }
  };
  let lag = 0;
  let tickAt = Date.now();
  const lagTimer = setInterval(() => {
    lag = Math.max(lag, Date.now() - tickAt - 100);
    tickAt = Date.now();
  }, 100);
  // The right client runs in a process of its own, so that the guessers'
  // load on this event loop does not lengthen what it measures.
  const right = spawnRightClient(port, proto, deadline - Date.now());
  await Promise.all(Array.from({ length: concurrency }, worker));
  const waits = await right;
  const secs = (Date.now() - t0) / 1000;
  clearInterval(lagTimer);
  await client.close();
  const numeric = waits.filter((w) => typeof w === 'number').sort((a, b) => a - b);
  console.log(`${name.padEnd(8)} ${proto.padEnd(5)} attempts/s ${(counts.attempts / secs).toFixed(1).padStart(7)}` +
    `  answered/s ${(counts.answered / secs).toFixed(1).padStart(7)}  assumed/s ${(counts.assumed / secs).toFixed(1).padStart(7)}` +
    `  found ${found === null ? 'no' : `at ${found.toFixed(2)} s`}` +
    `  right client waits ms [${waits.join(', ')}] max ${numeric.length ? numeric[numeric.length - 1] : '-'}` +
    `  (event-loop lag max ${lag} ms)`);
}

module.exports = { rightClient };
if (process.env.BRAKE_CHILD) return;

(async () => {
  console.log(`${indexPath}, ${SECONDS} s per strategy, password at guess ${PASS_AT}`);
  const only = process.env.ONLY ? process.env.ONLY.split(',') : null;
  const runs = [
    ['timing', 'socks', { concurrency: 100, giveUpMs: 40 }],
    ['timing', 'http', { concurrency: 100, giveUpMs: 40 }],
    ['fresh', 'socks', { concurrency: 50, giveUpMs: 15000, fresh: true }],
    ['parallel', 'socks', { concurrency: 200, giveUpMs: 15000 }],
    ['parallel', 'http', { concurrency: 200, giveUpMs: 15000 }],
    // More than the brake lets wait for one client at once.
    ['crowd', 'socks', { concurrency: 400, giveUpMs: 15000 }],
  ];
  for (const [name, proto, opts] of runs) {
    if (!only || only.includes(`${name}-${proto}`)) await run(name, proto, opts);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
