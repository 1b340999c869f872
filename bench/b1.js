'use strict';
// B1 of the bench (see run.js for what it measures).

const { SIZE_MIB } = require('./lib/config.js');
const { repeat } = require('./lib/report.js');
const { bulkSample, bulkRows } = require('./lib/peers.js');

async function benchB1(env) {
  const configs = [{ name: 'limit L (no proxy)', socks: null }, ...env.proxies];
  const samples = await repeat(configs, (c) => bulkSample(env, `127.0.0.1:${env.nginx.port}`, { socks: c.socks }));
  const rows = bulkRows(configs, samples);
  const L = rows[0];
  for (const r of rows) {
    r.xL = r.MBps.median / L.MBps.median;
    r.curlxL = r.curlMBps.median / L.curlMBps.median;
  }
  return { sizeMiB: SIZE_MIB, rows };
}

module.exports = { benchB1 };
