'use strict';
// B3 of the bench (see run.js for what it measures).

const { REPS, B3_MS, B3_MAX_CONNS } = require('./lib/config.js');
const { results, stat, repeat } = require('./lib/report.js');
const { cpuSeconds, tool } = require('./lib/processes.js');

async function benchB3(env) {
  const echo = `127.0.0.1:${env.echoPort}`;
  const configs = [{ name: 'direct (no proxy)', socks: null }, ...env.proxies];
  // The server's CPU is read just before and after the load; the direct row
  // has no server process to read, and no SOCKS5 exchange.
  const load = async (c, conc, ms) => {
    const args = ['load', '--target', echo, '--conc', String(conc), '--ms', String(ms), '--max', String(B3_MAX_CONNS)];
    if (c.socks) args.push('--socks', `127.0.0.1:${c.socks}`);
    const p0 = c.pid ? cpuSeconds(c.pid) : 0;
    const r = await tool(args, `load ${c.name}`);
    const serverCpuUs = c.pid ? ((cpuSeconds(c.pid) - p0) * 1e6) / Math.max(1, r.conns) : null;
    return { ...r, serverCpuUs };
  };
  const orNull = (s, key) => (s.every((x) => typeof x[key] === 'number') ? stat(s.map((x) => x[key])) : null);
  for (const c of configs) await load(c, 8, 300);  // warm-up, not counted
  const out = {};
  for (const conc of [1, 64]) {
    const samples = await repeat(configs, (c) => load(c, conc, B3_MS));
    const rows = configs.map((c) => {
      const s = samples.get(c.name);
      return {
        name: c.name,
        cps: stat(s.map((x) => x.cps)),
        p50us: stat(s.map((x) => x.p50us)),
        p99us: stat(s.map((x) => x.p99us)),
        serverCpuUs: orNull(s, 'serverCpuUs'),
        exchangeP50us: orNull(s, 'exchangeP50us'),
        exchangeP99us: orNull(s, 'exchangeP99us'),
        errors: s.reduce((a, x) => a + x.errors, 0),
      };
    });
    for (const r of rows) {
      r.xDirect = r.cps.median / rows[0].cps.median;
      r.addedP50us = r.p50us.median - rows[0].p50us.median;
    }
    out[`conc${conc}`] = rows;
  }
  // What any SOCKS5 proxy can reach one connection at a time here: it adds
  // at least three round trips between processes to each connection.
  const rtts = [];
  for (let r = 0; r < REPS; r++) rtts.push((await tool(['rtt'], 'rtt')).p50us);
  const direct = out.conc1[0].p50us.median;
  const rttUs = stat(rtts);
  results.B3floor = { rttUs, ceiling: direct / (direct + 3 * rttUs.median) };
  return out;
}

// Opens 500 and then 1,000 idle relays through each server made by `makers`
// (each in a fresh process) and measures what they add per connection.
// A maker returns { child, holdArgs }: the hold tool's arguments for it.

module.exports = { benchB3 };
