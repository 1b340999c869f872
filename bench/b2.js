'use strict';
// B2 of the bench (see run.js for what it measures).

const { repeat } = require('./lib/report.js');
const { bulkSample, bulkRows } = require('./lib/peers.js');

async function benchB2(env, L) {
  const nginxAddr = `127.0.0.1:${env.nginx.port}`;
  const configs = [
    { name: 'gateway direct TLS stream (ceiling)', direct: true },
    { name: 'tunnel inside TLS', socks: env.tunnelTls.port },
    { name: 'tunnel after "stop_tls"', socks: env.tunnelPlain.port },
  ];
  if (!L) configs.unshift({ name: 'limit L (no proxy)', socks: null });
  const samples = await repeat(configs, async (c) => {
    if (c.direct) return bulkSample(env, `127.0.0.1:${env.gw.ports[2]}`, { tls: true, ca: env.caFile });
    return bulkSample(env, nginxAddr, { socks: c.socks });
  });
  const rows = bulkRows(configs, samples);
  const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
  const Lm = L ? L.MBps.median : byName['limit L (no proxy)'].MBps.median;
  const ceiling = byName['gateway direct TLS stream (ceiling)'].MBps.median;
  for (const r of rows) {
    r.xCeiling = r.MBps.median / ceiling;
    r.xL = r.MBps.median / Lm;
  }
  return { rows, L: Lm, ceiling };
}

module.exports = { benchB2 };
