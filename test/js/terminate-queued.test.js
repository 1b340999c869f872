'use strict';
// A Worker with thousands of gateway tests queued ends at once: terminated
// 5, 20 and 55 ms into a loop that queues calls without yielding, 20 times
// each, every terminate() returns within a second, and the process's
// threads and descriptors come back to idle. With a gateway in the list each
// call costs a handshake, so a teardown that ran the queued calls instead of
// dropping them would take seconds; with a gateway that never answers, the
// calls running at the end must be cut short, or terminate() would wait for
// their 30 s ping time-out.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('./helpers/child-process');

const CHILD = path.join(__dirname, 'helpers', 'terminate-queued-child.js');
const DELAYS = [5, 20, 55];

for (const mode of ['empty', 'gateway', 'silent']) {
  test(`terminate() with calls queued (${mode} list) returns within 1 s`, async () => {
    const r = await runScript(CHILD, [mode, '20', ...DELAYS.map(String)], { deadlineMs: 120000 });
    const tail = r.stderr.slice(-2000);
    assert.equal(r.signal, null, `child ended by ${r.signal}: ${tail}`);
    assert.equal(r.code, 0, `child exit ${r.code}: ${tail}`);
    assert.ok(r.result && !r.result.error, JSON.stringify(r.result));
    for (const delay of DELAYS) {
      const d = r.result.delays[delay];
      assert.deepEqual([d.cycles, d.stuck, d.messages], [20, 0, []], JSON.stringify(d));
      assert.ok(d.maxTerminateMs < 1000, `terminate() after ${delay} ms took ${d.maxTerminateMs} ms`);
      // The loop did queue a crowd of calls.
      assert.ok(d.maxQueued >= 256, JSON.stringify(d));
      console.log(`# ${mode} ${delay} ms: up to ${d.maxQueued} calls queued, slowest terminate() ${d.maxTerminateMs.toFixed(1)} ms`);
    }
    assert.ok(r.result.counts.idle, JSON.stringify(r.result.counts));
  });
}
