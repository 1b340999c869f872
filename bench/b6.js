'use strict';
// B6 of the bench (see run.js for what it measures).

const { REPS, B6_MS, B6_MAX_CONNS, B6_SPARES, B6_CONCS } = require('./lib/config.js');
const { stat, repeat } = require('./lib/report.js');
const { stop, run, cpuSeconds, tool } = require('./lib/processes.js');
const { startOurs, startGateway, startStunnel, gatewayStats } = require('./lib/peers.js');

// One B6 sample: `load` through one config, with the CPU the proxy (or
// stunnel) and the gateway used for it and the handshakes the gateway saw.
async function b6Sample(env, c, conc) {
  const args = ['load', '--target', c.target, '--conc', String(conc), '--ms', String(B6_MS), '--max', String(B6_MAX_CONNS)];
  if (c.socks) args.push('--socks', `127.0.0.1:${c.socks}`);
  const s0 = await gatewayStats(env.b6gw);
  const p0 = cpuSeconds(c.pid);
  const g0 = cpuSeconds(env.b6gw.child.pid);
  const r = await tool(args, `load ${c.name}`);
  const p1 = cpuSeconds(c.pid);
  const g1 = cpuSeconds(env.b6gw.child.pid);
  const s1 = await gatewayStats(env.b6gw);
  const conns = Math.max(1, r.conns);
  const hs = s1.handshakes - s0.handshakes;
  return {
    ...r,
    proxyCpuUs: ((p1 - p0) * 1e6) / conns,
    gatewayCpuUs: ((g1 - g0) * 1e6) / conns,
    handshakes: hs,
    resumed: s1.resumed - s0.resumed,
    x25519: s1.x25519 - s0.x25519,
  };
}

// The bare client handshake rate: openssl s_time -new, one at a time.
async function sTime(env, port) {
  const out = await run('openssl', ['s_time', '-connect', `127.0.0.1:${port}`, '-new', '-time', '2', '-CAfile', env.caFile], 's_time');
  const user = out.match(/(\d+) connections in ([\d.]+)s; ([\d.]+) connections\/user sec/);
  const real = out.match(/(\d+) connections in (\d+) real seconds/);
  if (!user || !real) throw new Error(`s_time: unexpected output ${out}`);
  return { cps: Number(real[1]) / Number(real[2]), cpuUs: 1e6 / Number(user[3]) };
}

async function benchB6(env) {
  const echo = `127.0.0.1:${env.echoPort}`;
  const gw = await startGateway(env.dir, ['tls', 'stop_tls', `direct:${echo}`], 'b6-gateway', ['--tickets', '2']);
  env.b6gw = gw;
  const servers = [];
  try {
    const gwCfg = (i) => ({ gateways: [{ name: 'bench', address: `127.0.0.1:${gw.ports[i]}` }], caCert: env.caPem });
    const straight = await startOurs({}, 'b6-straight');
    const tlsT = await startOurs(gwCfg(0), 'b6-tls');
    const plainT = await startOurs(gwCfg(1), 'b6-stoptls');
    const spareCfg = (i) => ({ ...gwCfg(i), spareTunnels: B6_SPARES });
    const tlsS = await startOurs(spareCfg(0), 'b6-tls-spares');
    const plainS = await startOurs(spareCfg(1), 'b6-stoptls-spares');
    servers.push(straight, tlsT, plainT, tlsS, plainS);
    const configs = [
      { name: 'straight out (this proxy, no gateway)', socks: straight.port, pid: straight.child.pid, target: echo },
      { name: 'this proxy, TLS tunnel', socks: tlsT.port, pid: tlsT.child.pid, target: echo, ours: 'tls' },
      { name: 'this proxy, "stop_tls" tunnel', socks: plainT.port, pid: plainT.child.pid, target: echo, ours: 'stop_tls' },
      { name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}`, socks: tlsS.port, pid: tlsS.child.pid, target: echo, ours: 'tls_spares' },
      { name: `this proxy, "stop_tls" tunnel, spareTunnels ${B6_SPARES}`, socks: plainS.port, pid: plainS.child.pid, target: echo, ours: 'stop_tls_spares' },
    ];
    if (env.have.stunnel4) {
      for (const resume of [false, true]) {
        const st = await startStunnel(env.have.stunnel4, env.dir, `127.0.0.1:${gw.ports[2]}`, resume);
        servers.push(st);
        configs.push({ name: st.name, pid: st.child.pid, target: `127.0.0.1:${st.port}`, stunnel: resume ? 'resume' : 'full' });
      }
    }
    for (const c of configs) await b6Sample(env, c, 8);  // warm-up, not counted
    const out = {};
    for (const conc of B6_CONCS) {
      const samples = await repeat(configs, (c) => b6Sample(env, c, conc));
      const rows = configs.map((c) => {
        const s = samples.get(c.name);
        const hs = s.reduce((a, x) => a + x.handshakes, 0);
        const resumed = s.reduce((a, x) => a + x.resumed, 0);
        const x25519 = s.reduce((a, x) => a + x.x25519, 0);
        return {
          name: c.name,
          kind: c.ours || c.stunnel || 'straight',
          cps: stat(s.map((x) => x.cps)),
          p50us: stat(s.map((x) => x.p50us)),
          p99us: stat(s.map((x) => x.p99us)),
          proxyCpuUs: stat(s.map((x) => x.proxyCpuUs)),
          gatewayCpuUs: stat(s.map((x) => x.gatewayCpuUs)),
          handshakes: hs,
          resumed,
          x25519,
          errors: s.reduce((a, x) => a + x.errors, 0),
        };
      });
      for (const r of rows) r.addedP50us = r.p50us.median - rows[0].p50us.median;
      out[`conc${conc}`] = rows;
    }
    const st = [];
    for (let r = 0; r < REPS; r++) st.push(await sTime(env, gw.ports[0]));
    out.sTime = { cps: stat(st.map((x) => x.cps)), cpuUs: stat(st.map((x) => x.cpuUs)) };
    return out;
  } finally {
    for (const srv of servers) await stop(srv.child);
    await stop(gw.child);
    env.b6gw = null;
  }
}

module.exports = { b6Sample, sTime, benchB6 };
