'use strict';
// Workers terminated at random moments while they call into the addon, 50
// times per kind of call: a synchronous getter, a method that throws its
// TypeError, the constructor, testGateways (an empty list and a gateway),
// the proxy's start and stop, and a proxy with spare tunnels, HTTP and a
// failover connect carrying traffic. A termination that lands in the wrong
// place aborts the whole process, so each kind runs in a child process of
// its own, which must exit 0 with no signal and no abort message.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('./helpers/child-process');

const CHILD = path.join(__dirname, 'helpers', 'terminate-child.js');
const CYCLES = 50;

const runChild = (kind, deadlineMs = 100000) => runScript(CHILD, [kind, String(CYCLES)], { deadlineMs });

const KINDS = ['getter', 'throwing', 'constructor', 'test-empty', 'test-gateway', 'proxy', 'spares'];
// All at once: most of a cycle is spent starting a Worker and waiting.
const children = new Map(KINDS.map((kind) => [kind, runChild(kind)]));

test('a Worker terminated at a random moment during addon calls never takes the process down', async (t) => {
  for (const kind of KINDS) {
    await t.test(kind, async () => {
      const r = await children.get(kind);
      const tail = r.stderr.slice(-2000);
      assert.doesNotMatch(r.stderr, /terminate called|Napi::Error/, tail);
      assert.equal(r.signal, null, `child ended by ${r.signal}: ${tail}`);
      assert.equal(r.code, 0, `child exit ${r.code}: ${tail}`);
      assert.ok(r.result && !r.result.error, JSON.stringify(r.result));
      // Every cycle ran its loop until the termination came.
      assert.deepEqual([r.result.cycles, r.result.terminatedAfterReady, r.result.stuck, r.result.messages],
        [CYCLES, CYCLES, 0, []], JSON.stringify(r.result));
      if (kind === 'spares') assert.ok(r.result.flowing > 0, 'no cycle got traffic through the proxy');
      // Nothing of the terminated Workers' engine clients is left running.
      assert.ok(r.result.counts.idle, JSON.stringify(r.result.counts));
    });
  }
});
