'use strict';
// One client's calls made back to back without awaiting run in the order
// made: the proxy's start and stop as one group, connect, disconnect, lock,
// token and logins as another. Each interleaving of the table is repeated
// 100 times in a child process (helpers/call-order-child.js); every promise
// must settle as allowed, the client must end in the state the last call
// asked for, and the child must then exit by itself.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('./helpers/child-process');

const CHILD = path.join(__dirname, 'helpers', 'call-order-child.js');
const REPS = 100;
const DEADLINE_MS = 90000;

const runChild = () => runScript(CHILD, [String(REPS)], { deadlineMs: DEADLINE_MS });

const ROWS = [
  'start+stop', 'stop+start', 'start+start',
  'connect+disconnect', 'disconnect+connect', 'connect+disconnect+connect', 'login+disconnect',
  'connect+lock', 'connect+lock+unlock', 'connect+lock unknown', 'connect+setToken',
];

test('interleaved calls settle in order and leave the state the last call asked for', async (t) => {
  const r = await runChild();
  assert.ok(r.result && !r.result.error, `${JSON.stringify(r.result)}\n${r.stderr.slice(-2000)}`);
  for (const name of ROWS) {
    await t.test(name, () => {
      const row = r.result.rows[name];
      assert.deepEqual(row.problems, [], JSON.stringify(row.outcomes));
      const reps = Object.values(row.outcomes).reduce((a, b) => a + b, 0);
      assert.equal(reps, REPS, JSON.stringify(row.outcomes));
      // Without this the lock row would prove nothing: the connect chose
      // gw1 and the login still went to gw2. The first selection's 10 ms
      // threshold against gw2's 30 ms delay makes that nearly every time.
      if (name === 'connect+lock') assert.ok(row.lockOverChoice >= REPS / 2, JSON.stringify(row));
    });
  }
  await t.test('the child exits by itself', () => {
    // A proxy or a connection the table left behind would keep it alive.
    assert.equal(r.signal, null, `killed at the deadline (${r.signal}): ${r.stderr.slice(-2000)}`);
    assert.equal(r.code, 0, r.stderr.slice(-2000));
  });
});
