'use strict';
// Run by proxy-dials.test.js inside a network namespace of its own, where
// SYNs to [2001:db8:1::1] vanish (a neighbour that never answers). A proxy
// runs in an agent process with 1,024 descriptors (a session cap of 320);
// this process is its clients. Prints one JSON line: what it saw.

const net = require('node:net');
const socks = require('./socks5.js');
const { ProxyAgent } = require('./proxy-agent.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HOLE = Buffer.from([5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 1, ...Array(9).fill(0), 1, 0, 80]);

// A client that greets and asks for the blackhole in one write.
function holeClient(port) {
  const sock = net.connect({ host: '127.0.0.1', port });
  const c = { sock, shed: false, got: Buffer.alloc(0) };
  sock.on('error', () => {});
  sock.on('data', (d) => { c.got = Buffer.concat([c.got, d]); });
  c.closed = new Promise((r) => sock.once('close', r));
  sock.once('connect', () => sock.write(HOLE));
  sock.once('end', () => { c.shed = true; });
  return c;
}

async function served(port, echoPort) {
  try {
    const { socket, reply } = await socks.connect(port, '127.0.0.1', echoPort);
    if (reply[1] !== 0) return false;
    const data = Buffer.alloc(32, 7);
    const back = socks.readAll(socket, 5000);
    socket.end(data);
    const ok = (await back).equals(data);
    socket.destroy();
    return ok;
  } catch {
    return false;
  }
}

async function liveRound(port, echoPort, n) {
  let ok = 0;
  for (let i = 0; i < n; i++) if (await served(port, echoPort)) ok++;
  return ok;
}

(async () => {
  const out = {};
  const echo = net.createServer({ allowHalfOpen: true }, (c) => { c.on('error', () => {}); c.pipe(c); });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  const echoPort = echo.address().port;
  const a = await ProxyAgent.start({ prefix: ['prlimit', '--nofile=1024:1024', '--'] });
  await a.call({ cmd: 'new', name: 'c', logLevel: 4 });
  const { port } = await a.call({ cmd: 'startProxy', client: 'c' });
  await served(port, echoPort);
  out.base = await a.settledCounts();

  // 330 dials into the blackhole, above the cap, all held open.
  const holes = Array.from({ length: 330 }, () => holeClient(port));
  await sleep(1500);
  out.filled = a.counts();
  out.shedWhileFilling = holes.filter((c) => c.shed).length;
  // Live CONNECTs meanwhile: each makes room by closing the oldest dial.
  out.liveDuring = await liveRound(port, echoPort, 20);
  await sleep(200);
  out.shed = holes.filter((c) => c.shed).length;
  out.answered = holes.filter((c) => c.got.length > 2).length;

  // The clients leave: their dials end with them.
  const left = Date.now();
  for (const c of holes) c.sock.destroy();
  const idle = await a.waitCounts((c) => c.threads <= out.base.threads + 1 && c.fds <= out.base.fds, 10000);
  out.idleAfterLeaving = { ...idle, ms: Date.now() - left };
  out.liveAfter = await liveRound(port, echoPort, 20);

  // A client that waits: its dial ends at the bound with a failure reply.
  const patient = holeClient(port);
  const started = Date.now();
  await Promise.race([patient.closed, sleep(60000)]);
  out.patient = { ms: Date.now() - started, reply: patient.got.toString('hex') };
  out.end = await a.settledCounts();

  out.exit = await a.exit({ code: 0 });
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
})().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
