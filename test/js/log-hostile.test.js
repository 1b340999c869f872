'use strict';
// Every line is escaped once by the logger itself, whatever wrote it: a
// peer's control bytes, DEL, backslash and bytes that are not UTF-8 reach
// neither standard error nor onLog raw, through any source of peer text.
// Each side runs in a child process (helpers/log-hostile-child.js) so that
// its standard error can be read whole.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('./helpers/child-process.js');

const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const CHILD = path.join(__dirname, 'helpers', 'log-hostile-child.js');
const INDEX = path.join(__dirname, '..', '..', 'index.js');
const certs = sharedCerts();

// Each text tries to end its line and forge the next one, to drive the
// terminal, and to pass a fake escape; the client-side ones carry bytes
// that are not UTF-8 too (as latin1: one byte per character).
const hostile = {
  status: 'st\nFAKE-STATUS\x1b[0m\\x41',
  connect: 'dial tcp: co\r\nFAKE-CONNECT\x07\x7f',
  radius: 'err\nFAKE-RADIUS\x1b]0;t\x07',
  user: 'u\nFAKE-USER\xff',
  host: 'h\x1b[2J\x80\xfe.test',
  target: 'caf\xe9\x80\\:0',
};
// How each must appear: its bytes escaped, the rest (UTF-8 included) kept.
const shown = {
  status: 'st\\x0aFAKE-STATUS\\x1b[0m\\x5cx41',
  connect: 'dial tcp: co\\x0d\\x0aFAKE-CONNECT\\x07\\x7f',
  radius: 'err\\x0aFAKE-RADIUS\\x1b]0;t\\x07',
  host: 'h\\x1b[2J\\x80\\xfe.test:80',
  target: 'caf\\xe9\\x80\\x5c:0',
};

let gwStatus;
let gwGood;
test.before(async () => {
  gwStatus = new GatewayEmulator({ name: 'st', certs, script: { status: { mode: 'error', errorMessage: hostile.status } } });
  gwGood = new GatewayEmulator({
    name: 'good', certs,
    script: {
      connect: { mode: 'connect_error', connectError: hostile.connect },
      radius: { login: [{ body: { type: 0, error_msg: hostile.radius } }] },
    },
  });
  await gwStatus.start();
  await gwGood.start();
});
test.after(() => Promise.all([gwStatus.stop(), gwGood.stop()]));

// Standard error as the bytes that came: the tests decode it strictly.
async function runChild(mode, deadlineMs = 30000) {
  const r = await runScript(CHILD, [mode, JSON.stringify(hostile)], {
    deadlineMs, raw: true,
    env: { GW_INDEX: INDEX, GW_STATUS: gwStatus.address, GW_GOOD: gwGood.address, GW_CA: certs.caPem },
  });
  let out = null;
  try {
    out = JSON.parse(r.stdout.toString());
  } catch {
    // reported through code and stderr
  }
  return { ...r, out };
}

// No message holds a raw control byte (so none can forge a line), and the
// lines that carry each text show it escaped. The user name reaches no line.
function checkMessages(messages) {
  const all = messages.join('\n');
  for (const m of messages) {
    assert.doesNotMatch(m, /[\x00-\x1f\x7f]/, `a raw control byte in ${JSON.stringify(m)}`);
    assert.ok(!m.includes('\ufffd'), `bytes that were not UTF-8 in ${JSON.stringify(m)}`);
  }
  const want = [
    `gateway-select: ping for gateway st faield with error: ${shown.status}`,
    `gw-conn-failed: ConnectError: ${shown.connect}`,
    `RADIUS Login failed. Error: ${shown.radius}`,
    `proxy: no gateway in use, direct connection to ${shown.host} refused`,
    `http-connect: bad target ${shown.target}`,
    'Invalid Username or Password for Auth',
  ];
  for (const w of want) assert.ok(messages.some((m) => m.endsWith(w)), `no line ends in ${JSON.stringify(w)}:\n${all}`);
}

test('hostile peer text reaches onLog escaped, from every source, and standard error stays empty', async () => {
  const r = await runChild('onLog');
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr.toString());
  assert.equal(r.stderr.length, 0, r.stderr.toString());
  checkMessages(r.out.lines.map(([, message]) => message));
});

test('without onLog the same lines reach standard error escaped, one dated line each', async () => {
  const r = await runChild('stderr');
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr.toString());
  // Only well-formed UTF-8 and no byte below 0x20 but each line's end.
  const text = new TextDecoder('utf-8', { fatal: true }).decode(r.stderr);
  const lines = text.split('\n');
  assert.equal(lines.pop(), '', 'the last line is not ended');
  for (const l of lines) assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, `not a dated line: ${JSON.stringify(l)}`);
  checkMessages(lines);
});
