#!/usr/bin/env node
'use strict';
// The bench: this project's SOCKS5 proxy side by side with established SOCKS5
// servers (microsocks, dante) and with the limit of each path, in one run.
//
//   B1  bulk download, one stream, straight out: no proxy (the limit L), this
//       proxy, microsocks, dante. nginx (sendfile) serves a sparse file on
//       tmpfs; the client is gwbench_tool get (1 MiB reads; its CPU share is
//       printed to show it is not the bottleneck) and, beside it, curl.
//   B2  bulk download through a gateway tunnel inside TLS and after
//       "stop_tls", and the same gateway serving a direct TLS stream (its
//       ceiling). The gateway is gwbench_gateway (bench/bench_gateway.cc).
//   B3  short CONNECTs (connect, SOCKS5 CONNECT, 32 bytes echoed, close), one
//       at a time and 64 at a time: connections per second, p50/p99 latency,
//       the server's CPU per CONNECT and the p50 of the SOCKS5 CONNECT
//       exchange alone (request written to reply read), so that rate, cost
//       and the server's own delay are judged side by side.
//   B4  resident memory, threads and descriptors per idle relayed connection
//       with 500 and 1,000 idle relays, each server in a process of its own.
//   B5  one ping pass (testGateways) over 100 gateways whose answers are
//       delayed by up to 200 ms, against a ping of the slowest one alone.
//   B6  short CONNECTs through a gateway tunnel (inside TLS and after
//       "stop_tls"), 1, 16 and 64 at a time, with the gateway issuing TLS 1.3
//       tickets; beside them the straight-out path, stunnel4 in client mode
//       against the same gateway with and without session resumption, and
//       openssl s_time -new (the bare handshake rate). Connections per
//       second, p50/p99, CPU per connection of the proxy and of the gateway,
//       and the share of resumed handshakes the gateway counted; spare
//       tunnels against none at each load.
//   B7  resident memory, threads and descriptors per idle tunnel (inside TLS
//       and after "stop_tls") with 500 and 1,000 of them, against stunnel4.
//   B8  real links (not run unless asked for: needs root, vde-switch and
//       vde-wirefilter). The gateway and an echo server sit in network
//       namespaces behind a link of 40 ms round trip and one of 80 ± 5 ms
//       with 0.5% loss each way; the proxy and the client in another. Per
//       link, 60 short CONNECTs one at a time, timed from the client's TCP
//       connect to the first echoed byte, for: no proxy, straight out,
//       TLS tunnel, "stop_tls" tunnel, spare tunnels (also with earlyReply),
//       stunnel4 with and without resumption; p50/p99 in ms and in round trips of the link
//       (measured by TCP connects first). On the lossy link a bulk download
//       through the tunnel against the gateway's direct TLS stream. Then
//       how often the first selection of connectGateways picks the gateway
//       of lowest round trip among ten (10–100 ms, ± 5 ms).
//
// Every figure is the median of GW_BENCH_REPS (>= 3) repetitions, with the
// min-max beside it; ratios are taken between medians of this run. Results go
// to stdout and to bench/out/results.json.
//
// Environment: GW_BUILD_DIR (default build-bench), GW_BENCH_REPS (3),
// GW_BENCH_SIZE_MIB (2048), GW_BENCH_ONLY (e.g. "B1,B3"; sections named on
// the command line, as in `node bench/run.js B8`, take its place),
// GW_BENCH_NO_BUILD=1 to use the binaries already built, GW_BENCH_B8_MIB (256,
// B8's bulk download), GW_BENCH_B8_PASSES (40, B8's selections).
//
// Everything listens on 127.0.0.1 only, but B8's servers, which listen on
// their own namespace's address. Every child runs in a process group
// of its own, and every group is killed when the bench ends, however it ends.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binDir, REPS, SIZE_MIB, ONLY, B8_MIB } = require('./lib/config.js');
const { results, markdown, report } = require('./lib/report.js');
const { children, tempDirs, setLogDir, getLogDir, killAll, start, nextJson, stop, ensurePackages, build, machine } = require('./lib/processes.js');
const { startOurs, startMicrosocks, startDante, startNginx, startGateway } = require('./lib/peers.js');
const { benchB1 } = require('./b1.js');
const { benchB2 } = require('./b2.js');
const { benchB3 } = require('./b3.js');
const { benchB4 } = require('./b4.js');
const { benchB5 } = require('./b5.js');
const { benchB6 } = require('./b6.js');
const { benchB7 } = require('./b7.js');
const { benchB8 } = require('./b8.js');

// ---- main ------------------------------------------------------------------------------------

async function main() {
  results.machine = machine();
  const have = ensurePackages();
  build();

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gwbench-'));
  tempDirs.push(dir);
  fs.chmodSync(dir, 0o755);
  setLogDir(dir);
  // The file lives on tmpfs when there is one, so no disk is measured.
  const shm = fs.existsSync('/dev/shm') ? fs.mkdtempSync('/dev/shm/gwbench-') : fs.mkdtempSync(path.join(dir, 'www-'));
  tempDirs.push(shm);
  fs.chmodSync(shm, 0o755);
  const big = path.join(shm, 'big');
  fs.closeSync(fs.openSync(big, 'w', 0o644));
  fs.truncateSync(big, SIZE_MIB * 1048576);

  const { generateCerts } = require('../test/emulator/certs.js');
  // B8's gateways listen on their namespaces' addresses.
  const certs = generateCerts({ extraNames: ONLY.has('B8') ? Array.from({ length: 12 }, (_, i) => `IP:10.201.0.${10 + i}`) : [] });
  const caFile = path.join(dir, 'ca.pem');
  fs.writeFileSync(caFile, certs.caPem);
  fs.writeFileSync(path.join(dir, 'gw-cert.pem'), certs.default.cert);
  fs.writeFileSync(path.join(dir, 'gw-key.pem'), certs.default.key, { mode: 0o600 });

  const env = { have, dir, caFile, caPem: certs.caPem, proxies: [], earlyReply: true };
  if (ONLY.has('B8')) {
    // B8's download, on tmpfs as B1's.
    fs.closeSync(fs.openSync(path.join(shm, 'b8big'), 'w', 0o644));
    fs.truncateSync(path.join(shm, 'b8big'), B8_MIB * 1048576);
    env.b8www = shm;
  }
  const needBulk = ONLY.has('B1') || ONLY.has('B2');
  if (needBulk) {
    if (!have.nginx) throw new Error('nginx is needed for B1 and B2');
    env.nginx = await startNginx(have.nginx, dir, shm);
  }
  // B3's echo server ends each connection itself once it has echoed the 32
  // bytes; B4's keeps its connections open.
  const echo = start(path.join(binDir, 'gwbench_tool'), ['echo', '--threads', '4', '--close-after', '32'], 'echo');
  env.echoPort = (await nextJson(echo, 'echo')).port;
  const holdEcho = start(path.join(binDir, 'gwbench_tool'), ['echo', '--threads', '2'], 'echo-hold');
  env.holdEchoPort = (await nextJson(holdEcho, 'echo')).port;

  if (ONLY.has('B1') || ONLY.has('B3')) {
    // Each server leads a process group of its own (start() detaches it), so
    // its pid names every thread and process whose CPU B3 counts: the Node
    // process that holds this proxy, microsocks, dante and what it forks.
    const proxy = (srv) => ({ name: srv.name, socks: srv.port, pid: srv.child.pid });
    env.proxies.push({ ...proxy(await startOurs({}, 'ours')), name: 'this proxy' });
    if (have.microsocks) env.proxies.push(proxy(await startMicrosocks(have.microsocks)));
    if (have.danted) env.proxies.push(proxy(await startDante(have.danted, dir)));
  }
  if (ONLY.has('B2')) {
    env.gw = await startGateway(dir, ['tls', 'stop_tls', `direct:127.0.0.1:${env.nginx.port}`], 'gateway');
    const gwCfg = (i) => ({ gateways: [{ name: 'bench', address: `127.0.0.1:${env.gw.ports[i]}` }], caCert: certs.caPem });
    env.tunnelTls = await startOurs(gwCfg(0), 'ours-tls');
    env.tunnelPlain = await startOurs(gwCfg(1), 'ours-stoptls');
  }

  if (ONLY.has('B1')) results.B1 = await benchB1(env);
  if (ONLY.has('B2')) results.B2 = await benchB2(env, results.B1 && results.B1.rows[0]);
  if (ONLY.has('B3')) {
    results.B3 = await benchB3(env);
  }
  if (ONLY.has('B4')) results.B4 = await benchB4(env);
  if (ONLY.has('B5')) results.B5 = await benchB5(env);
  if (ONLY.has('B6')) results.B6 = await benchB6(env);
  if (ONLY.has('B7')) results.B7 = await benchB7(env);
  if (ONLY.has('B8')) results.B8 = await benchB8(env);

  report();
  const outDir = path.join(__dirname, 'out');
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'results.json'), JSON.stringify(results, null, 2) + '\n');
  const m = results.machine;
  const head = `${m.nproc} × ${m.cpu}, ${m.memGiB} GiB, Linux ${m.kernel}, node ${m.node}; ${m.date.slice(0, 10)}; median of ${REPS} runs, min–max beside it`;
  fs.writeFileSync(path.join(outDir, 'results.md'), [head, '', ...markdown, ...(results.goals || []).map((g) => `    ${g}`), ''].join('\n'));
  console.log(`\nresults: ${path.relative(process.cwd(), path.join(outDir, 'results.json'))}`);

  for (const c of [...children]) await stop(c);
}

main().then(
  () => {
    killAll();
    process.exit(0);
  },
  (e) => {
    console.error(`bench: ${e.stack || e}`);
    console.error(`bench: the logs are kept in ${getLogDir()}`);
    killAll(true);
    process.exit(1);
  },
);
