'use strict';
// The proxy's untagged lines (refused logins, failed CONNECTs, refused HTTP
// heads, CONNECTs into itself) go through the client's logger: to onLog when
// there is one, whatever the log level, otherwise to standard error as they
// always were. Bytes a peer chose (a client or a gateway) are escaped.
// Each side runs in a child process (helpers/proxy-lines-child.js) so that
// its standard error can be read whole.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { GatewayEmulator } = require('../emulator/gateway-emulator');
const { sharedCerts } = require('../emulator/certs');

const CHILD = path.join(__dirname, 'helpers', 'proxy-lines-child.js');
const INDEX = path.join(__dirname, '..', '..', 'index.js');
const certs = sharedCerts();

// A gateway whose refusal text holds an ESC and a CR, as a hostile or broken
// gateway could send.
let gw;
test.before(async () => {
  gw = new GatewayEmulator({
    name: 'gw', certs,
    script: { connect: { mode: 'connect_error', connectError: 'dial tcp: lookup a\x1b[2J\rFAKE_LINE: no such host' } },
  });
  await gw.start();
});
test.after(() => gw.stop());

function runChild(mode, deadlineMs = 20000) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [CHILD, mode], {
      env: { ...process.env, GW_INDEX: INDEX, GW_ADDRESS: gw.address, GW_CA: certs.caPem },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), deadlineMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      let out = null;
      try {
        out = JSON.parse(stdout);
      } catch {
        // reported through code and stderr below
      }
      resolve({ code, signal, stderr, out });
    });
  });
}

const CLOSE_HEADERS = 'Content-Length: 0\r\nConnection: close\r\n\r\n';
const hex = (s) => Buffer.from(s).toString('hex');

// What the proxy answers the child's clients, and the line each refusal
// gives, in order. The ESC and CR of a request line refuse the head before
// its target is read, so no client byte reaches those two lines; a backslash
// does reach one, written as \x5c so that "\x1b" in a line can only come
// from an ESC byte. The gateway's ESC and CR are written as \x1b and \x0d.
function expected(deadPort) {
  return {
    replies: {
      wrongLogin: '05020101',
      deadPort: '0502010005040001000000000000',
      escCrTarget: hex(`HTTP/1.1 400 Bad Request\r\n${CLOSE_HEADERS}`),
      escTarget: hex(`HTTP/1.1 400 Bad Request\r\n${CLOSE_HEADERS}`),
      backslashTarget: hex(`HTTP/1.1 400 Bad Request\r\n${CLOSE_HEADERS}`),
      self: '0502010005020001000000000000',
      gatewayRefused: '0502010005040001000000000000',
    },
    texts: [
      'Invalid Username or Password for Auth',
      `dial tcp 127.0.0.1:${deadPort}: connect: connection refused`,
      'http-connect: bare CR in request head',
      'http-connect: control byte in request head',
      'http-connect: bad target a\\x5cb:0',
      'socks5: connection to the proxy itself not allowed',
      'gw-conn-failed: ConnectError: dial tcp: lookup a\\x1b[2J\\x0dFAKE_LINE: no such host',
    ],
  };
}

test('the proxy\'s own lines reach onLog with level 3 at log level 4, escaped, and standard error stays empty', async () => {
  const r = await runChild('onLog');
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.equal(r.stderr, '');
  const want = expected(r.out.deadPort);
  assert.deepEqual(r.out.replies, want.replies);
  assert.deepEqual(r.out.lines, want.texts.map((text) => [3, text]));
});

test('without onLog the same lines keep their text on standard error', async () => {
  const r = await runChild('stderr');
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  const want = expected(r.out.deadPort);
  assert.deepEqual(r.out.replies, want.replies);
  // Each line is the date and time, then the text: no tag, at any level.
  const lines = r.stderr.split('\n');
  assert.equal(lines.pop(), '', 'the last line is not ended');
  const texts = lines.map((l) => {
    const m = l.match(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (.*)$/);
    assert.ok(m, `not a dated line: ${JSON.stringify(l)}`);
    return m[1];
  });
  assert.deepEqual(texts, want.texts);
});

test('at log level 4, close() with spare tunnels and CONNECTs under way writes nothing to standard error', async (t) => {
  const { runScript } = require('./helpers/child-process.js');
  const healthy = new GatewayEmulator({ name: 'gw', certs });
  await healthy.start();
  t.after(() => healthy.stop());
  const r = await runScript(path.join(__dirname, 'helpers', 'close-quiet-child.js'), [], {
    deadlineMs: 30000, env: { GW_INDEX: INDEX, GW_ADDRESS: healthy.address, GW_CA: certs.caPem },
  });
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.ok(r.result, 'no result line');
  assert.equal(r.stderr, '');
});
