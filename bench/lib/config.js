'use strict';
// The bench's settings: where the binaries are, the environment's knobs
// (see run.js) and each section's fixed sizes.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(process.env.GW_BUILD_DIR || path.join(root, 'build-bench'));
const binDir = path.join(buildDir, 'bench');
const addonPath = process.env.GW_ADDON_PATH || path.join(buildDir, 'jsbind.node');
const REPS = Math.max(3, Number(process.env.GW_BENCH_REPS) || 3);
const SIZE_MIB = Number(process.env.GW_BENCH_SIZE_MIB) || 2048;
const ONLY = new Set(
  (process.argv.slice(2).join(',') || process.env.GW_BENCH_ONLY || 'B1,B2,B3,B4,B5,B6,B7').split(',').map((s) => s.trim().toUpperCase()),
);
const B3_MS = 1500;
const B3_MAX_CONNS = 40000;
const B5_GATEWAYS = 100;
const B5_MAX_DELAY_MS = 200;
const B6_MS = 2000;
const B6_MAX_CONNS = 20000;
// Spare tunnels of the proxy rows that keep connections ready.
const B6_SPARES = Number(process.env.GW_BENCH_SPARES) || 4;
// Loads of B6, connections at a time.
const B6_CONCS = [1, 16, 64];
const B8_CONNECTS = 60;
const B8_SETTLE_MS = 1000;
const B8_MIB = Number(process.env.GW_BENCH_B8_MIB) || 256;
const B8_PASSES = Number(process.env.GW_BENCH_B8_PASSES) || 40;
// The first selection's threshold (connectGateways always uses 10 ms).
const B8_THRESHOLD_MS = 10;
const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

module.exports = { root, buildDir, binDir, addonPath, REPS, SIZE_MIB, ONLY, B3_MS, B3_MAX_CONNS, B5_GATEWAYS, B5_MAX_DELAY_MS, B6_MS, B6_MAX_CONNS, B6_SPARES, B6_CONCS, B8_CONNECTS, B8_SETTLE_MS, B8_MIB, B8_PASSES, B8_THRESHOLD_MS, CLK_TCK };
