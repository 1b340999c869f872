'use strict';
// process.exit() while the engine's threads work: re-selecting every 20 ms,
// keeping spare tunnels at the gateway, or moving bytes through a TLS tunnel;
// in the main thread, and inside a Worker. Nothing that exit() tears down
// (OpenSSL's state, the engine's own process-wide objects) may be freed
// under a thread still using it, so every run must exit 0 with no signal.
// The fault showed in a few runs of a hundred, so each case runs a hundred.

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { runScript } = require('./helpers/child-process');

const CHILD = path.join(__dirname, 'helpers', 'exit-child.js');
const RUNS = 100;
const PARALLEL = Math.max(2, Math.min(8, os.cpus().length));

// Runs `count` children, at most PARALLEL at a time; resolves with their results.
async function runMany(args, count) {
  const results = [];
  let next = 0;
  const lane = async () => {
    while (next < count) {
      next++;
      results.push(await runScript(CHILD, args, { deadlineMs: 60000 }));
    }
  };
  await Promise.all(Array.from({ length: PARALLEL }, lane));
  return results;
}

for (const where of ['main', 'worker']) {
  for (const scenario of ['reselect', 'spares', 'tunnel']) {
    test(`process.exit ${where === 'main' ? 'in the main thread' : 'inside a Worker'} while ${scenario}`, async () => {
      const runs = await runMany([scenario, where], RUNS);
      const bad = runs.filter((r) => r.code !== 0 || r.signal !== null);
      assert.equal(bad.length, 0,
        `${bad.length} of ${RUNS} ended badly, first: code ${bad[0]?.code} signal ${bad[0]?.signal}\n` +
        (bad[0]?.stderr ?? '').slice(-1500));
    });
  }
}
