'use strict';
// B8 of the bench (see run.js for what it measures).

const os = require('node:os');
const path = require('node:path');
const netns = require('./netns.js');
const { binDir, B6_SPARES, B8_CONNECTS, B8_SETTLE_MS, B8_MIB, B8_PASSES, B8_THRESHOLD_MS } = require('./lib/config.js');
const { notes, stat } = require('./lib/report.js');
const { useNetns, startIn, nextJson, stop, sleep, which, tool } = require('./lib/processes.js');
const { startOurs, startNginx, startGateway, startStunnel } = require('./lib/peers.js');

// ---- B8: real links ------------------------------------------------------------------

// 60 short CONNECTs one at a time through one config, from inside the
// client's namespace; with `firstApart` the first is timed on its own (a
// proxy's first CONNECT after its start, which spare tunnels must cover too).
async function b8Connects(ns, c, firstApart) {
  const load = (n) => {
    const args = ['load', '--target', c.target, '--conc', '1', '--ms', '600000', '--max', String(n)];
    if (c.socks) args.push('--socks', `127.0.0.1:${c.socks}`);
    return tool(args, `B8 ${c.name}`, ns);
  };
  const first = firstApart ? await load(1) : null;
  const r = await load(firstApart ? B8_CONNECTS - 1 : B8_CONNECTS);
  return { ...r, firstMs: first ? first.firstP50us / 1000 : null, errors: r.errors + (first ? first.errors : 0) };
}

// The round trip of a link: the median of 40 TCP connects across it. With
// ± 5 ms of jitter a median of 10 moved by a millisecond from one look to
// the next, four times that in a goal of 4 RTT.
async function linkRtt(ns, addr) {
  const r = await tool(['rtt', '--target', addr, '--rounds', '40'], `RTT to ${addr}`, ns);
  return r.p50us / 1000;
}

async function b8Link(env, links, link) {
  const cl = links.client;
  const host = links.addHost(link.delayMs, link.spreadMs, link.lossPct);
  const servers = [];
  const startedHere = (x) => (servers.push(x), x);
  try {
    const echo = startedHere({ child: startIn(host.ns, path.join(binDir, 'gwbench_tool'), ['echo', '--threads', '2', '--close-after', '32', '--host', host.addr], `b8-echo-${link.key}`) });
    const echoAddr = `${host.addr}:${(await nextJson(echo.child, 'B8 echo')).port}`;
    const listens = ['tls', 'stop_tls', `direct:${echoAddr}`];
    let nginx = null;
    if (link.bulk) {
      nginx = startedHere(await startNginx(env.have.nginx, env.dir, env.b8www, host.ns));
      listens.push(`direct:127.0.0.1:${nginx.port}`);
    }
    const gw = startedHere(await startGateway(env.dir, listens, `b8-gateway-${link.key}`, ['--tickets', '2', '--host', host.addr], host.ns));
    const rtt = await linkRtt(cl, echoAddr);
    const gwCfg = (i, extra = {}) => ({ gateways: [{ name: 'bench', address: `${host.addr}:${gw.ports[i]}` }], caCert: env.caPem, ...extra });
    const proxies = [
      { name: 'straight out (this proxy, no gateway)', cfg: {}, kind: 'straight' },
      { name: 'this proxy, TLS tunnel', cfg: gwCfg(0), kind: 'tls' },
      { name: 'this proxy, "stop_tls" tunnel', cfg: gwCfg(1), kind: 'stop_tls' },
      { name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}`, cfg: gwCfg(0, { spareTunnels: B6_SPARES }), kind: 'tls_spares', firstApart: true },
    ];
    if (env.earlyReply) {
      proxies.push({ name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}, earlyReply`, cfg: gwCfg(0, { spareTunnels: B6_SPARES, earlyReply: true }), kind: 'tls_spares_early', firstApart: true });
    }
    // Each server starts just before its row and stops after it, so that a
    // row's first CONNECT is the first after its gateway came into use, and
    // no other row's idle server shares the machine.
    const configs = [{ name: 'no proxy', kind: 'none', make: async () => ({ target: echoAddr }) }];
    for (const p of proxies) {
      configs.push({
        ...p,
        make: async () => {
          const srv = await startOurs(p.cfg, `b8-${p.kind}-${link.key}`, cl);
          return { srv, socks: srv.port, target: echoAddr };
        },
      });
    }
    if (env.have.stunnel4) {
      for (const resume of [false, true]) {
        configs.push({
          name: `stunnel4${resume ? ' with' : ' without'} session resumption`,
          kind: resume ? 'resume' : 'full',
          make: async () => {
            const srv = await startStunnel(env.have.stunnel4, env.dir, `${host.addr}:${gw.ports[2]}`, resume, { ns: cl, checkIP: host.addr });
            return { srv, target: `127.0.0.1:${srv.port}` };
          },
        });
      }
    }
    const rows = [];
    for (const c of configs) {
      const m = await c.make();
      try {
        // The proxy primes its spares when it starts; a client's first
        // CONNECT comes a moment later, well within their idle time.
        await sleep(B8_SETTLE_MS);
        const r = await b8Connects(cl, { ...c, ...m }, c.firstApart);
        rows.push({ name: c.name, kind: c.kind, p50ms: r.firstP50us / 1000, p99ms: r.firstP99us / 1000, firstMs: r.firstMs, conns: r.conns, errors: r.errors, load: os.loadavg()[0] });
      } finally {
        if (m.srv) await stop(m.srv.child);
      }
    }
    const rttAfter = await linkRtt(cl, echoAddr);
    // The rows ran between the two looks: their RTT is taken as the mean.
    const out = { ...link, addr: host.addr, rttMs: (rtt + rttAfter) / 2, rttBeforeMs: rtt, rttAfterMs: rttAfter, rows };
    if (link.bulk) {
      const tlsS = startedHere(await startOurs(gwCfg(0), `b8-bulk-${link.key}`, cl));
      const get = async (args, what) => {
        const r = await tool(['get', ...args, '--path', '/b8big'], what, cl);
        return r.bytesPerSec / 1e6;
      };
      const direct = await get(['--addr', `${host.addr}:${gw.ports[3]}`, '--tls', '--ca', env.caFile], 'B8 direct TLS stream');
      const tunnel = await get(['--addr', `127.0.0.1:${nginx.port}`, '--socks', `127.0.0.1:${tlsS.port}`], 'B8 bulk through the TLS tunnel');
      out.bulk = { MiB: B8_MIB, directMBps: direct, tunnelMBps: tunnel, ratio: tunnel / direct, load: os.loadavg()[0] };
    }
    return out;
  } finally {
    for (const x of servers.reverse()) await stop(x.child);
  }
}

// How often the first selection picks the gateway of lowest round trip,
// among ten behind links of 10–100 ms (± 5 ms). The list is shuffled for each
// pass, so that its order cannot decide.
async function b8Selection(env, links) {
  const hosts = [];
  const gws = [];
  try {
    for (let i = 0; i < 10; i++) {
      const h = links.addHost(5 * (i + 1), 2.5);
      const gw = await startGateway(env.dir, ['tls'], `b8-select-${i}`, ['--tickets', '2', '--host', h.addr], h.ns);
      gws.push(gw);
      hosts.push({ name: `rtt${10 * (i + 1)}`, address: `${h.addr}:${gw.ports[0]}` });
    }
    const cfg = { gateways: hosts, caCert: env.caPem, passes: B8_PASSES };
    const child = startIn(links.client, process.execPath, [path.join(__dirname, 'client_child.js'), 'select', JSON.stringify(cfg)], 'b8-select');
    const r = await nextJson(child, 'B8 selection', 30000 + B8_PASSES * 5000);
    await stop(child);
    const lowest = hosts[0].name;
    let eligible = 0;
    let pickedThere = 0;
    let picked = 0;
    for (const p of r.passes) {
      if (p.active === lowest) picked++;
      const others = Object.entries(p.pings).filter(([n, ms]) => n !== lowest && ms >= 0).map(([, ms]) => ms);
      const own = p.pings[lowest];
      if (own >= 0 && others.length && Math.min(...others) - own > B8_THRESHOLD_MS) {
        eligible++;
        if (p.active === lowest) pickedThere++;
      }
    }
    const leads = r.passes.map((p) => Math.min(...Object.entries(p.pings).filter(([n, ms]) => n !== lowest && ms >= 0).map(([, ms]) => ms)) - p.pings[lowest]);
    return { passes: r.passes.length, picked, eligible, pickedThere, leadMs: stat(leads), passMs: stat(r.passMs), load: os.loadavg()[0] };
  } finally {
    for (const gw of gws) await stop(gw.child);
  }
}

async function benchB8(env) {
  const why = netns.unavailable(which);
  if (why) {
    notes.push(`B8 skipped: it ${why}`);
    return null;
  }
  if (!env.have.nginx) notes.push('B8: nginx missing, no bulk download');
  useNetns();
  const links = new netns.Links(env.dir);
  try {
    const out = { links: [] };
    const defs = [
      { key: 'rtt40', label: 'RTT 40 ms', delayMs: 20, spreadMs: 0, lossPct: 0 },
      { key: 'rtt80', label: 'RTT 80 ± 5 ms, 0.5% loss each way', delayMs: 40, spreadMs: 2.5, lossPct: 0.5, bulk: !!env.have.nginx },
    ];
    for (const d of defs) out.links.push(await b8Link(env, links, d));
    out.selection = await b8Selection(env, links);
    return out;
  } finally {
    netns.teardown();
  }
}

module.exports = { b8Connects, linkRtt, b8Link, b8Selection, benchB8 };
