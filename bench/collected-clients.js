'use strict';
// Creates and drops GatewayClient objects in batches and prints the resident
// set size as it goes: collected clients release their engine client, so RSS
// stays flat however many are made.
//
//   node --expose-gc bench/collected-clients.js [COUNT=1000000]

const { GatewayClient } = require('..');

const total = Number(process.argv[2] || 1e6);
const BATCH = 10000;
const mib = (n) => (n / 1048576).toFixed(1);

if (typeof global.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(64);
}

function snapshot(made) {
  const m = process.memoryUsage();
  console.log(`clients ${String(made).padStart(8)}  rss ${mib(m.rss).padStart(7)} MiB  heap ${mib(m.heapUsed).padStart(6)} MiB`);
  return m.rss;
}

async function main() {
  // Let the collector run between batches, as an application's idle time would.
  const settle = () => new Promise((r) => setImmediate(r));
  let made = 0;
  let warm = 0;
  const reportEvery = Math.max(BATCH, Math.floor(total / 10 / BATCH) * BATCH);
  while (made < total) {
    for (let i = 0; i < BATCH && made < total; i++, made++) new GatewayClient({ logLevel: 3 });
    global.gc();
    await settle();
    if (made === reportEvery) warm = snapshot(made);
    else if (made % reportEvery === 0 || made === total) snapshot(made);
  }
  global.gc();
  await settle();
  const end = snapshot(made);
  console.log(`growth after the first ${reportEvery}: ${mib(end - warm)} MiB (${((end - warm) / (total - reportEvery)).toFixed(2)} B per client)`);
}

main();
