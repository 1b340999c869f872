'use strict';
// What keeps a process and a client alive: a running proxy holds both, as a
// listening net.Server would; a collected client releases its engine client
// but never while a call of it is pending. Each case runs in a child process
// with a deadline; curl goes through the proxy straight out (no gateway).

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { startCommand } = require('./helpers/child-process.js');

const INDEX = path.join(__dirname, '..', '..', 'index.js');

let web;
let webPort;

test.before(async () => {
  web = http.createServer((req, res) => res.end(`hello ${req.url}`));
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  webPort = web.address().port;
});

test.after(() => web.close());

const PRELUDE = `
  const { GatewayClient } = require(process.env.GW_INDEX);
  const say = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
`;

// A child running PRELUDE + source, with its stdout lines parsed as JSON and
// a stdin to send it lines; killed at the deadline.
function child(source, deadlineMs = 20000) {
  const run = { messages: [], stderr: '', waiters: [] };
  const started = Date.now();
  const { child: proc, done } = startCommand(process.execPath, ['--expose-gc', '-e', PRELUDE + source], {
    deadlineMs, stdin: 'pipe', env: { GW_INDEX: INDEX },
    onLine: (l) => {
      run.messages.push(JSON.parse(l));
      for (const w of run.waiters.splice(0)) w();
    },
  });
  run.proc = proc;
  proc.stderr.on('data', (d) => (run.stderr += d));
  run.exited = done.then((r) => {
    for (const w of run.waiters.splice(0)) w();
    return { code: r.code, signal: r.signal, elapsed: Date.now() - started };
  });
  run.next = async (n) => {
    while (run.messages.length < n) {
      if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`child ended early: ${run.stderr}`);
      await new Promise((r) => run.waiters.push(r));
    }
    return run.messages[n - 1];
  };
  return run;
}

function curl(proxy, url) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '10', '--socks5-hostname', proxy, url],
      (err, stdout, stderr) => (err ? reject(new Error(`curl: ${stderr || err.message}`)) : resolve(stdout)));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a running proxy on port 0 keeps the process alive and serves; after stopProxy it exits by itself', async () => {
  const run = child(`
    const c = new GatewayClient({ logLevel: 3 });
    c.startProxy({ localHost: '127.0.0.1', localPort: '0' }).then(() => {
      say(c.getStatus());
      // The only thing that can end this process is the line below.
      process.stdin.once('data', () => c.stopProxy().then(() => { say(c.getStatus()); process.stdin.destroy(); }));
      process.stdin.unref();
    });
  `);
  const st = await run.next(1);
  assert.equal(st.proxyRunning, true);
  assert.match(st.proxyAddress, /^127\.0\.0\.1:[1-9]\d*$/);
  await sleep(1000); // well past the moment an unheld process would have ended
  assert.equal(run.proc.exitCode, null, 'still running');
  assert.equal(await curl(st.proxyAddress, `http://127.0.0.1:${webPort}/via-port-0`), 'hello /via-port-0');
  run.proc.stdin.write('stop\n');
  const after = await run.next(2);
  assert.deepEqual([after.proxyRunning, after.proxyAddress], [false, null]);
  assert.deepEqual(await run.exited.then(({ code, signal }) => [code, signal]), [0, null]);
});

test('a client dropped while its proxy runs is not collected: the proxy keeps serving', async () => {
  const run = child(`
    (async () => {
      const c = new GatewayClient({ logLevel: 3 });
      await c.startProxy({ localHost: '127.0.0.1', localPort: '0' });
      say({ address: c.getStatus().proxyAddress });
    })();
    setInterval(() => global.gc(), 20).unref();
  `);
  const { address } = await run.next(1);
  await sleep(500); // many collections
  assert.equal(await curl(address, `http://127.0.0.1:${webPort}/kept`), 'hello /kept');
  run.proc.kill('SIGTERM');
  await run.exited;
});

test('collected clients release their engine clients; a pending call keeps its client until it settles', async () => {
  const run = child(`
    const net = require('node:net');
    // A gateway that accepts and never answers: the ping waits its time-out.
    const silent = net.createServer(() => {}).listen(0, '127.0.0.1', async () => {
      const address = '127.0.0.1:' + silent.address().port;
      const pending = new GatewayClient({ logLevel: 3 })
        .testGateways({ gateways: [{ name: 'silent', address }], pingTimeoutMs: 800 });
      for (let i = 0; i < 20000; i++) new GatewayClient({ logLevel: 3 });
      for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setTimeout(r, 10)); }
      const [s] = await pending;
      say({ name: s.name, reason: s.reason });
      silent.close();
    });
  `);
  const r = await run.next(1);
  assert.equal(r.name, 'silent');
  assert.match(r.reason, /i\/o timeout$/);
  assert.deepEqual(await run.exited.then(({ code, signal }) => [code, signal]), [0, null], run.stderr);
});
