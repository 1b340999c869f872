'use strict';
// What the bench found and how it is shown: the results and notes of the run,
// the repetitions and their statistics, the tables (printed and kept as
// markdown), the report and the goals each figure is held to.

const { REPS, B6_SPARES, B6_CONCS, B8_CONNECTS, B8_THRESHOLD_MS } = require('./config.js');

const notes = [];

const results = { machine: {}, notes, B1: null, B2: null, B3: null, B3floor: null, B4: null, B5: null, B6: null, B7: null, B8: null };

// ---- statistics and printing -----------------------------------------------------

function median(a) {
  const s = [...a].sort((x, y) => x - y);
  const n = s.length;
  return n === 0 ? NaN : n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}
const stat = (a) => ({ median: median(a), min: Math.min(...a), max: Math.max(...a), samples: a });

function fmt(x, digits = 0) {
  if (x === null || x === undefined || Number.isNaN(x)) return '-';
  return x.toFixed(digits);
}
const range = (s, d = 0) => `${fmt(s.min, d)}–${fmt(s.max, d)}`;

// The same tables in Markdown, for bench/out/results.md.
const markdown = [];

function table(title, head, rows) {
  const all = [head, ...rows].map((r) => r.map(String));
  markdown.push(`**${title}**`, '', `| ${head.join(' | ')} |`, `|${head.map((_, i) => (i ? '---:' : '---')).join('|')}|`);
  for (const r of all.slice(1)) markdown.push(`| ${r.join(' | ')} |`);
  markdown.push('');
  const w = head.map((_, i) => Math.max(...all.map((r) => r[i].length)));
  const line = (r) => r.map((c, i) => (i === 0 ? c.padEnd(w[i]) : c.padStart(w[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(line(all[0]));
  console.log(w.map((n) => '-'.repeat(n)).join('  '));
  for (const r of all.slice(1)) console.log(line(r));
}


async function repeat(configs, sample) {
  const out = new Map(configs.map((c) => [c.name, []]));
  for (let r = 0; r < REPS; r++) {
    for (const c of configs) out.get(c.name).push(await sample(c, r));
  }
  return out;
}


function report() {
  const m = results.machine;
  console.log(`\nmachine: ${m.nproc} × ${m.cpu}, ${m.memGiB} GiB, Linux ${m.kernel}, node ${m.node}; ${m.date}`);
  console.log(`every figure: median of ${REPS} runs, min–max beside it; ratios between medians`);
  const b1 = results.B1;
  if (b1) {
    table(
      `B1 bulk download, one stream, straight out (${b1.sizeMiB} MiB from nginx/sendfile)`,
      ['config', 'MB/s', 'min–max', '×L', 'client CPU', 'curl MB/s', 'curl min–max', 'curl ×L'],
      b1.rows.map((r) => [r.name, fmt(r.MBps.median), range(r.MBps), fmt(r.xL, 2), `${fmt(r.clientCpu.median * 100)}%`, fmt(r.curlMBps.median), range(r.curlMBps), fmt(r.curlxL, 2)]),
    );
  }
  const b2 = results.B2;
  if (b2) {
    table(
      'B2 bulk download through a gateway tunnel (gateway: gwbench_gateway)',
      ['config', 'MB/s', 'min–max', '×ceiling', '×L', 'client CPU', 'curl MB/s', 'curl min–max'],
      b2.rows.map((r) => [r.name, fmt(r.MBps.median), range(r.MBps), fmt(r.xCeiling, 2), fmt(r.xL, 2), `${fmt(r.clientCpu.median * 100)}%`, fmt(r.curlMBps.median), range(r.curlMBps)]),
    );
  }
  const b3 = results.B3;
  if (b3) {
    for (const [k, rows] of Object.entries(b3)) {
      table(
        `B3 short CONNECTs, ${k.slice(4)} at a time (connect, SOCKS5 CONNECT, 32 bytes echoed, close)`,
        ['config', 'conn/s', 'min–max', '×direct', 'p50 µs', 'min–max', 'p99 µs', 'min–max', 'added p50 µs', 'server CPU µs/conn', 'min–max', 'exchange p50 µs', 'min–max', 'errors'],
        rows.map((r) => [
          r.name, fmt(r.cps.median), range(r.cps), fmt(r.xDirect, 2), fmt(r.p50us.median), range(r.p50us), fmt(r.p99us.median), range(r.p99us), fmt(r.addedP50us),
          fmt(r.serverCpuUs?.median, 1), r.serverCpuUs ? range(r.serverCpuUs, 1) : '-', fmt(r.exchangeP50us?.median), r.exchangeP50us ? range(r.exchangeP50us) : '-', r.errors,
        ]),
      );
    }
    const f = results.B3floor;
    if (f) {
      table(
        'B3 ceiling one at a time: a SOCKS5 CONNECT adds at least 3 round trips between processes',
        ['figure', 'value', 'min–max'],
        [
          ['round trip, 32 bytes, loopback TCP between two processes (p50 µs)', fmt(f.rttUs.median, 1), range(f.rttUs, 1)],
          ['best ratio any proxy can reach: direct p50 / (direct p50 + 3 round trips)', fmt(f.ceiling, 2), ''],
        ],
      );
    }
  }
  const b4 = results.B4;
  if (b4) {
    table(
      'B4 idle relayed connections: added resident memory, threads and descriptors per connection',
      ['server', 'KiB/conn @500', 'min–max', 'KiB/conn @1000', 'min–max', 'threads/conn', 'fds/conn', 'held', 'errors'],
      b4.rows.map((r) => [r.name, fmt(r.n500.kibPerConn.median, 1), range(r.n500.kibPerConn, 1), fmt(r.n1000.kibPerConn.median, 1), range(r.n1000.kibPerConn, 1), fmt(r.n1000.threadsPerConn.median, 2), fmt(r.n1000.fdsPerConn.median, 2), r.n1000.held, r.errors]),
    );
  }
  const b5 = results.B5;
  if (b5) {
    table(
      `B5 one ping pass over ${b5.gateways} gateways, answers delayed 0–${b5.maxDelayMs} ms`,
      ['figure', 'ms', 'min–max'],
      [
        ['pass over all gateways', fmt(b5.pass.median, 1), range(b5.pass, 1)],
        ['slowest gateway alone', fmt(b5.single.median, 1), range(b5.single, 1)],
        ['largest ping time reported', fmt(b5.maxPingMs.median, 1), range(b5.maxPingMs, 1)],
        ['pass / slowest alone', fmt(b5.ratio, 2), ''],
      ],
    );
  }
  const b6 = results.B6;
  if (b6) {
    for (const k of B6_CONCS.map((c) => `conc${c}`)) {
      table(
        `B6 short CONNECTs through the gateway, ${k.slice(4)} at a time (gateway: gwbench_gateway, TLS 1.3 tickets)`,
        ['config', 'conn/s', 'min–max', 'p50 µs', 'min–max', 'p99 µs', 'added p50 µs', 'proxy CPU µs/conn', 'gateway CPU µs/conn', 'resumed', 'X25519', 'errors'],
        b6[k].map((r) => [
          r.name, fmt(r.cps.median), range(r.cps), fmt(r.p50us.median), range(r.p50us), fmt(r.p99us.median), fmt(r.addedP50us),
          fmt(r.proxyCpuUs.median), fmt(r.gatewayCpuUs.median), r.handshakes ? `${r.resumed}/${r.handshakes}` : '-',
          r.handshakes ? `${r.x25519}/${r.handshakes}` : '-', r.errors,
        ]),
      );
    }
    table(
      'B6 bare client handshake rate (openssl s_time -new against the same gateway, one at a time)',
      ['figure', 'value', 'min–max'],
      [
        ['handshakes/s', fmt(b6.sTime.cps.median), range(b6.sTime.cps)],
        ['client CPU µs per handshake', fmt(b6.sTime.cpuUs.median), range(b6.sTime.cpuUs)],
      ],
    );
  }
  const b7 = results.B7;
  if (b7) {
    table(
      'B7 idle gateway tunnels: added resident memory, threads and descriptors per connection',
      ['server', 'KiB/conn @500', 'min–max', 'KiB/conn @1000', 'min–max', 'threads/conn', 'fds/conn', 'held', 'errors'],
      b7.rows.map((r) => [r.name, fmt(r.n500.kibPerConn.median, 1), range(r.n500.kibPerConn, 1), fmt(r.n1000.kibPerConn.median, 1), range(r.n1000.kibPerConn, 1), fmt(r.n1000.threadsPerConn.median, 2), fmt(r.n1000.fdsPerConn.median, 2), r.n1000.held, r.errors]),
    );
  }
  const b8 = results.B8;
  if (b8) {
    for (const l of b8.links) {
      const rt = (ms) => fmt(ms / l.rttMs, 2);
      table(
        `B8 ${B8_CONNECTS} short CONNECTs one at a time over a link of ${l.label} (measured RTT ${fmt(l.rttMs, 1)} ms: ${fmt(l.rttBeforeMs, 1)} before the rows, ${fmt(l.rttAfterMs, 1)} after); connect to first echoed byte`,
        ['config', 'p50 ms', 'p50 RTTs', 'p99 ms', 'p99 RTTs', 'first CONNECT ms', 'errors', 'load'],
        l.rows.map((r) => [r.name, fmt(r.p50ms, 1), rt(r.p50ms), fmt(r.p99ms, 1), rt(r.p99ms), r.firstMs === null ? '-' : fmt(r.firstMs, 1), r.errors, fmt(r.load, 1)]),
      );
      if (l.bulk) {
        table(
          `B8 bulk download of ${l.bulk.MiB} MiB over the link of ${l.label}`,
          ['path', 'MB/s', '× direct TLS stream', 'load'],
          [
            ["gateway's direct TLS stream", fmt(l.bulk.directMBps, 2), '1.00', fmt(l.bulk.load, 1)],
            ['through the TLS tunnel', fmt(l.bulk.tunnelMBps, 2), fmt(l.bulk.ratio, 2), ''],
          ],
        );
      }
    }
    const sel = b8.selection;
    table(
      'B8 first selection (connectGateways) among 10 gateways at RTT 10–100 ms, ± 5 ms',
      ['figure', 'value'],
      [
        ['passes', sel.passes],
        ['lowest-RTT gateway picked', `${sel.picked}/${sel.passes}`],
        [`passes where its ping led the next by > ${B8_THRESHOLD_MS} ms`, sel.eligible],
        ['picked in those', `${sel.pickedThere}/${sel.eligible}`],
        ['its lead over the next, ms (median, min–max)', `${fmt(sel.leadMs.median)} (${range(sel.leadMs)})`],
        ['one connectGateways, ms (median, min–max)', `${fmt(sel.passMs.median)} (${range(sel.passMs)})`],
        ['load', fmt(sel.load, 1)],
      ],
    );
  }
  goals();
  if (notes.length) console.log(`\nnotes:\n${notes.map((n) => `- ${n}`).join('\n')}`);
}

function goals() {
  const lines = [];
  const check = (ok, text) => lines.push(`${ok ? 'met ' : 'MISS'}  ${text}`);
  const b1 = results.B1;
  if (b1) {
    const ours = b1.rows.find((r) => r.name === 'this proxy');
    const peers = b1.rows.filter((r) => r.name !== 'this proxy' && !r.name.startsWith('limit'));
    check(ours.xL >= 0.8, `B1 this proxy ${fmt(ours.xL, 2)} × L (goal ≥ 0.80)`);
    check(peers.every((p) => ours.MBps.median > p.MBps.median), `B1 ahead of every peer (${peers.map((p) => `${p.name} ${fmt(p.xL, 2)} × L`).join(', ')})`);
  }
  const b2 = results.B2;
  if (b2) {
    const tls = b2.rows.find((r) => r.name === 'tunnel inside TLS');
    const plain = b2.rows.find((r) => r.name.startsWith('tunnel after'));
    check(tls.xCeiling >= 0.8, `B2 TLS tunnel ${fmt(tls.xCeiling, 2)} × the gateway's direct TLS stream (goal ≥ 0.80)`);
    check(plain.xL >= 0.8, `B2 "stop_tls" tunnel ${fmt(plain.xL, 2)} × L (goal ≥ 0.80)`);
  }
  const b3 = results.B3;
  if (b3) {
    const o1 = b3.conc1.find((r) => r.name === 'this proxy');
    const o64 = b3.conc64.find((r) => r.name === 'this proxy');
    const ceiling = results.B3floor ? `; ceiling for any proxy here ${fmt(results.B3floor.ceiling, 2)}` : '';
    check(o1.xDirect >= 0.5, `B3 one at a time ${fmt(o1.xDirect, 2)} × direct (goal ≥ 0.50${ceiling})`);
    check(o64.xDirect >= 0.35, `B3 64 at a time ${fmt(o64.xDirect, 2)} × direct (goal ≥ 0.35)`);
    const peers = b3.conc1.filter((r) => r.name !== 'this proxy' && !r.name.startsWith('direct'));
    if (peers.length) {
      const best = Math.min(...peers.map((p) => p.addedP50us));
      check(o1.addedP50us < best, `B3 added p50 ${fmt(o1.addedP50us)} µs, best peer ${fmt(best)} µs`);
    }
    const ms1 = b3.conc1.find((r) => r.name === 'microsocks');
    if (ms1) {
      const m = (r, k) => r[k]?.median;
      const ahead = o1.cps.median > ms1.cps.median && m(o1, 'serverCpuUs') < m(ms1, 'serverCpuUs') && m(o1, 'exchangeP50us') < m(ms1, 'exchangeP50us');
      check(
        ahead,
        `B3 one at a time ahead of microsocks: rate ${fmt(o1.cps.median)} vs ${fmt(ms1.cps.median)} conn/s, ` +
          `CPU ${fmt(m(o1, 'serverCpuUs'), 1)} vs ${fmt(m(ms1, 'serverCpuUs'), 1)} µs per CONNECT, ` +
          `exchange p50 ${fmt(m(o1, 'exchangeP50us'))} vs ${fmt(m(ms1, 'exchangeP50us'))} µs`,
      );
    }
  }
  const b4 = results.B4;
  if (b4) {
    const ours = b4.rows.find((r) => r.name === 'this proxy');
    const ms = b4.rows.find((r) => r.name === 'microsocks');
    const limit = ms ? ms.n1000.kibPerConn.median : 15;
    check(ours.n1000.kibPerConn.median <= limit, `B4 ${fmt(ours.n1000.kibPerConn.median, 1)} KiB per idle relay (microsocks ${fmt(limit, 1)})`);
    check(ours.n1000.held === 1000 && ours.errors === 0, `B4 1,000 relays held, ${ours.errors} errors`);
  }
  const b5 = results.B5;
  if (b5) check(b5.ratio <= 1.2 && b5.failed === 0, `B5 pass ${fmt(b5.ratio, 2)} × the slowest ping alone (goal ≤ 1.20), ${b5.failed} failed`);
  const b6 = results.B6;
  if (b6) {
    const by = (rows, kind) => rows.find((r) => r.kind === kind);
    const t1 = by(b6.conc1, 'tls');
    const t64 = by(b6.conc64, 'tls');
    const sr1 = by(b6.conc1, 'resume');
    const sf1 = by(b6.conc1, 'full');
    const sr64 = by(b6.conc64, 'resume');
    if (sr1 && sf1 && sr64) {
      const x = (a, b) => a.cps.median / b.cps.median;
      // The goals for the default set-up, then with connections kept ready.
      for (const [kind, label] of [['tls', 'TLS tunnel'], ['tls_spares', `TLS tunnel, spareTunnels ${B6_SPARES}`]]) {
        const a1 = by(b6.conc1, kind);
        const a64 = by(b6.conc64, kind);
        if (!a1 || !a64) continue;
        check(x(a1, sr1) >= 1.3, `B6 ${label} one at a time ${fmt(x(a1, sr1), 2)} × stunnel4 with resumption (goal ≥ 1.30)`);
        check(x(a1, sf1) >= 2, `B6 ${label} one at a time ${fmt(x(a1, sf1), 2)} × stunnel4 without resumption (goal ≥ 2.00)`);
        check(x(a64, sr64) >= 1.5, `B6 ${label} 64 at a time ${fmt(x(a64, sr64), 2)} × stunnel4 with resumption (goal ≥ 1.50)`);
        check(a1.addedP50us <= 0.5 * sr1.addedP50us, `B6 ${label} added p50 ${fmt(a1.addedP50us)} µs, stunnel4 with resumption ${fmt(sr1.addedP50us)} µs (goal ≤ 0.5 ×)`);
      }
    }
    // Spares are a latency aid; they must not cost rate at any load.
    for (const conc of B6_CONCS) {
      const rows = b6[`conc${conc}`];
      for (const [kind, label] of [['tls', 'TLS tunnel'], ['stop_tls', '"stop_tls" tunnel']]) {
        const a = by(rows, kind);
        const sp = by(rows, `${kind}_spares`);
        if (!a || !sp) continue;
        const x = sp.cps.median / a.cps.median;
        check(x >= 0.95, `B6 ${label} ${conc} at a time: spareTunnels ${B6_SPARES} ${fmt(x, 2)} × without (goal ≥ 0.95)`);
      }
    }
    check(t1.resumed > 0, `B6 TLS tunnel resumed ${t1.resumed} of ${t1.handshakes} handshakes one at a time`);
  }
  const b7 = results.B7;
  if (b7) {
    const t = b7.rows.find((r) => r.name === 'this proxy, TLS tunnel');
    const p = b7.rows.find((r) => r.name.includes('"stop_tls"'));
    check(t.n1000.kibPerConn.median <= 25 && t.n1000.threadsPerConn.median <= 1.05, `B7 TLS tunnel ${fmt(t.n1000.kibPerConn.median, 1)} KiB and ${fmt(t.n1000.threadsPerConn.median, 2)} threads per idle connection (goal ≤ 25 KiB, 1 thread)`);
    check(p.n1000.kibPerConn.median <= 12, `B7 "stop_tls" tunnel ${fmt(p.n1000.kibPerConn.median, 1)} KiB per idle connection (goal ≤ 12)`);
    check(t.n1000.held === 1000 && p.n1000.held === 1000 && t.errors + p.errors === 0, `B7 1,000 tunnels held, ${t.errors + p.errors} errors`);
  }
  const b8 = results.B8;
  if (b8) {
    const l80 = b8.links.find((l) => l.key === 'rtt80');
    const by = (kind) => l80.rows.find((r) => r.kind === kind);
    const rtt = l80.rttMs;
    const goal = (kind, label, n, withFirst) => {
      const r = by(kind);
      if (!r) return;
      const worst = withFirst ? Math.max(r.p50ms, r.firstMs) : r.p50ms;
      const first = r.firstMs === null ? '' : withFirst ? `, first CONNECT ${fmt(r.firstMs, 1)} ms` : ` (first CONNECT, not counted: ${fmt(r.firstMs, 1)} ms)`;
      check(
        worst <= n * rtt + 5,
        `B8 ${label} first byte on the 80 ms link: p50 ${fmt(r.p50ms, 1)} ms${first} (goal ≤ ${n} RTT + 5 = ${fmt(n * rtt + 5, 1)} ms)`,
      );
    };
    goal('tls', 'TLS tunnel', 4, false);
    goal('tls_spares', `TLS tunnel, spareTunnels ${B6_SPARES}`, 2, true);
    // The first CONNECT per gateway is not in this goal: its first bytes (and
    // so its reply) wait for the answer, since until a tunnel of the gateway
    // stayed inside TLS they could be sent the wrong way. It is shown beside.
    goal('tls_spares_early', `TLS tunnel, spareTunnels ${B6_SPARES}, earlyReply`, 1, false);
    if (l80.bulk) check(l80.bulk.ratio >= 0.9, `B8 bulk on the lossy link ${fmt(l80.bulk.ratio, 2)} × the direct TLS stream (goal ≥ 0.90)`);
    const sel = b8.selection;
    const share = sel.eligible ? sel.pickedThere / sel.eligible : NaN;
    check(sel.eligible > 0 && share >= 0.95, `B8 selection picked the lowest-RTT gateway in ${sel.pickedThere} of ${sel.eligible} passes where it led by > ${B8_THRESHOLD_MS} ms (goal ≥ 95%)`);
  }
  if (lines.length) console.log(`\ngoals:\n${lines.join('\n')}`);
  results.goals = lines;
}

module.exports = { notes, results, median, stat, fmt, range, markdown, table, repeat, report, goals };
