'use strict';
// Direct dials end: a dial into a blackhole is closed to make room at the
// session cap, ends as soon as its client leaves, and otherwise ends at its
// bound with a failure reply. The scenario runs in a network namespace of
// its own (helpers/blackhole-dials-child.js), where SYNs to one address
// vanish without an answer; nothing leaves it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { runCommand } = require('./helpers/child-process');

const CHILD = path.join(__dirname, 'helpers', 'blackhole-dials-child.js');
const SETUP_FAILED = 77;

const tool = (name) => ['/usr/sbin', '/usr/bin', '/sbin', '/bin'].map((d) => `${d}/${name}`).find((p) => fs.existsSync(p));
const ip = tool('ip');
const unshare = tool('unshare');
const why = (() => {
  if (process.getuid() !== 0) return 'needs root for a network namespace';
  if (!ip || !unshare || !tool('prlimit')) return 'needs ip, unshare and prlimit';
  if (spawnSync(unshare, ['-n', 'true']).status !== 0) return 'unshare -n is not permitted here';
  return false;
})();

// A static neighbour entry makes the kernel send SYNs to a MAC nobody has.
const SCRIPT = `
IP=${ip}
$IP link set lo up &&
$IP link add gwbh0 type veth peer name gwbh1 &&
$IP link set gwbh1 up && $IP link set gwbh0 up &&
$IP -6 addr add 2001:db8:1::2/64 dev gwbh0 nodad &&
$IP -6 neigh add 2001:db8:1::1 lladdr 02:00:00:00:00:01 dev gwbh0 nud permanent || exit ${SETUP_FAILED}
exec "$1" "$2"
`;

const runInNetns = (deadlineMs) =>
  runCommand(unshare, ['-n', '/bin/sh', '-c', SCRIPT, 'sh', process.execPath, CHILD], { deadlineMs });

test('330 dials into a blackhole at a cap of 320: live CONNECTs are served, dials end with their clients and at their bound', { skip: why, timeout: 150000 }, async (t) => {
  const r = await runInNetns(140000);
  if (r.code === SETUP_FAILED) return t.skip('could not set the namespace up (veth?)');
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  const o = r.result;
  const c = (x) => `${x.threads} threads / ${x.fds} fds`;
  t.diagnostic(`base ${c(o.base)}; with 330 dials ${c(o.filled)}; ${o.shed} dials closed to make room ` +
    `(${o.shedWhileFilling} while filling); live CONNECTs served ${o.liveDuring}/20 during, ${o.liveAfter}/20 after; ` +
    `back to ${c(o.idleAfterLeaving.counts)} ${o.idleAfterLeaving.ms} ms after the clients left; ` +
    `a waiting dial answered after ${o.patient.ms} ms`);
  // The dials were in flight: a thread and two descriptors each, or near.
  assert.ok(o.filled.threads > o.base.threads + 250, `only ${c(o.filled)} with the dials in flight`);
  assert.equal(o.liveDuring, 20);
  // 10 made room for the last of the 330, one more for the first live
  // CONNECT; each later one found the room its predecessor left.
  assert.ok(o.shedWhileFilling >= 10 && o.shed > o.shedWhileFilling, `${o.shed} dials closed to make room (${o.shedWhileFilling} while filling)`);
  assert.equal(o.answered, 0, 'a dial into the blackhole was answered');
  // Far within the bound: the dials ended with their clients.
  assert.ok(o.idleAfterLeaving.ok, `still ${c(o.idleAfterLeaving.counts)} after the clients left`);
  assert.ok(o.idleAfterLeaving.ms < 5000);
  assert.equal(o.liveAfter, 20);
  // The bound (30 s) ends a dial whose client waits: REP 4, host unreachable.
  assert.equal(o.patient.reply.slice(0, 8), '05000504');
  assert.ok(o.patient.ms >= 29000 && o.patient.ms < 40000, `answered after ${o.patient.ms} ms`);
  assert.ok(o.end.threads <= o.base.threads + 1 && o.end.fds <= o.base.fds, `ended at ${c(o.end)}`);
  assert.deepEqual(o.exit, { code: 0, signal: null, timedOut: false });
});
