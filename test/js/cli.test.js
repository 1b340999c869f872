'use strict';
// The gwclient command line program, run as a child process against gateway
// emulators in this process: the test table and its exit status, the proxy
// serving curl through a gateway, RADIUS answers from standard input and from
// a terminal, signals, usage and engine errors.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { execFile, spawn, spawnSync } = require('node:child_process');

const { GatewayEmulator } = require('../emulator/gateway-emulator.js');
const { sharedCerts } = require('../emulator/certs.js');
const socks = require('./helpers/socks5.js');

const CLI = path.join(__dirname, '..', '..', 'bin', 'gwclient.js');
const VERSION = require('../../package.json').version;
const certs = sharedCerts();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gwclient-cli-'));
function file(name, text) {
  const p = path.join(tmp, name);
  fs.writeFileSync(p, text);
  return p;
}
const caFile = file('ca.pem', certs.caPem);
const otherCaFile = file('other-ca.pem', certs.otherCaPem);

// A running gwclient: stdout lines as they come, stderr as text, the exit.
function start(args, { stdin = 'ignore', timeoutMs = 30000, env } = {}) {
  const child = spawn(process.execPath, [CLI, ...args], { stdio: [stdin, 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const run = { child, lines: [], stdout: '', stderr: '', waiters: [] };
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  child.stdout.on('data', (d) => {
    run.stdout += d;
    const parts = run.stdout.split('\n');
    run.lines = parts.slice(0, -1);
    for (const w of [...run.waiters]) w();
  });
  child.stderr.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => child.on('close', (code, signal) => {
    clearTimeout(timer);
    for (const w of [...run.waiters]) w();
    resolve({ code, signal, stdout: run.stdout, stderr: run.stderr });
  }));
  // Resolves with the match of the first stdout line matching `re`.
  run.waitFor = (re, ms = 15000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => done(new Error(`no line ${re} in:\n${run.stdout}\nstderr:\n${run.stderr}`)), ms);
    const check = () => {
      for (const line of run.lines) {
        const m = re.exec(line);
        if (m) return done(null, m);
      }
      if (child.exitCode !== null || child.signalCode !== null) {
        done(new Error(`exited before ${re}:\n${run.stdout}\nstderr:\n${run.stderr}`));
      }
      return undefined;
    };
    function done(err, m) {
      clearTimeout(t);
      run.waiters = run.waiters.filter((w) => w !== check);
      if (err) reject(err); else resolve(m);
    }
    run.waiters.push(check);
    check();
  });
  return run;
}

function gwclient(args, opts) {
  const run = start(args, { ...opts, stdin: opts && opts.input !== undefined ? 'pipe' : 'ignore' });
  if (opts && opts.input !== undefined) run.child.stdin.end(opts.input);
  return run.exited;
}

function curl(proxyPort, url) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '15', '--socks5-hostname', `127.0.0.1:${proxyPort}`, url],
      (err, stdout, stderr) => (err ? reject(new Error(`curl: ${stderr || err.message}`)) : resolve(stdout)));
  });
}

// A loopback port with nothing listening on it: a gateway that is down.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const connects = (gw) => gw.requests.filter((r) => r.type === 0).map((r) => r.body);
const pings = (gw) => gw.requests.filter((r) => r.type === 2).length;
const PROXY_LINE = /^proxy listening on 127\.0\.0\.1:(\d+)$/;
const ISO = '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z';

// Polls `cond` every 20 ms for at most 10 s.
async function until(cond, what) {
  for (let i = 0; i < 500 && !cond(); i++) await new Promise((res) => setTimeout(res, 20));
  assert.ok(cond(), `timed out waiting for ${what}`);
}

// Lets `n` more selections of a running proxy pass: the gateway has taken their pings.
async function passes(gw, n) {
  const want = pings(gw) + n;
  await until(() => pings(gw) >= want, `${n} more pings`);
}

let gw;
let web;
let webUrl;
let downAddress;

test.before(async () => {
  gw = new GatewayEmulator({ name: 'gw', certs });
  await gw.start();
  web = http.createServer((req, res) => res.end(`hello ${req.url}`));
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  webUrl = `http://localhost:${web.address().port}`;
  downAddress = `127.0.0.1:${await closedPort()}`;
});

test.after(async () => {
  await gw.stop();
  web.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('test: a table in the given order; exit 0 when one answered, 1 when none did', async () => {
  gw.setScript({ status: { radiusSettings: { label_user: 'User', label_password: 'Pass code' } } });
  const list = file('gateways.json', JSON.stringify([{ name: 'gw1', address: gw.address }]));
  const up = new RegExp(`^gw1 +${gw.address} +ok +\\d+ +user=User password="Pass code" +-$`);
  const down = new RegExp(`^down +${downAddress} +unavailable +- +- +dial tcp ${downAddress}: connect: connection refused$`);
  const cases = [
    // The file's gateways come first, then those of --gateway.
    [['--gateways', list, '--gateway', `down=${downAddress}`, '--ca', caFile], 0, [up, down]],
    [['--gateway', `down=${downAddress}`], 1, [down]],
    // A gateway whose certificate does not chain to --ca counts as not answering.
    [['--gateways', list, '--ca', otherCaFile], 1, [new RegExp(`^gw1 +${gw.address} +unavailable +- +- +tls: certificate verify failed: .+$`)]],
  ];
  const results = await Promise.all(cases.map(([args]) => gwclient(['test', '--timeout', '2000', ...args])));
  results.forEach((r, i) => {
    const [args, code, rows] = cases[i];
    const lines = r.stdout.trimEnd().split('\n');
    assert.equal(r.code, code, `${args.join(' ')}\n${r.stdout}${r.stderr}`);
    assert.match(lines[0], /^NAME +ADDRESS +STATE +PING MS +RADIUS +REASON$/);
    assert.equal(lines.length, rows.length + 1, r.stdout);
    rows.forEach((re, j) => assert.match(lines[j + 1], re));
  });
});

test('test: Ctrl-C cancels a pass held by a gateway that never finishes its handshake, exit 130', async () => {
  // Takes TCP connections and never answers the TLS handshake.
  const held = new Set();
  const mute = net.createServer((s) => {
    held.add(s);
    s.on('close', () => held.delete(s));
    s.on('error', () => {});
    s.resume();
  });
  await new Promise((resolve) => mute.listen(0, '127.0.0.1', resolve));
  try {
    const run = start(['test', '--gateway', `mute=127.0.0.1:${mute.address().port}`, '--ca', caFile,
      '--timeout', '10000', '--log-level', '3']);
    for (let i = 0; i < 500 && held.size === 0; i++) await new Promise((res) => setTimeout(res, 10));
    assert.equal(held.size, 1, 'the ping never reached the gateway');
    const t0 = Date.now();
    run.child.kill('SIGINT');
    const r = await run.exited;
    // Far below the 10 s the ping would otherwise wait; the rest is node's own exit.
    assert.ok(Date.now() - t0 < 3000, `exited ${Date.now() - t0} ms after SIGINT`);
    assert.deepEqual([r.code, r.signal], [130, null], r.stderr);
    assert.equal(r.stderr, 'gwclient: test cancelled\n');
    assert.equal(r.stdout, '');
    // The pass closed its connection rather than leaving it to the process's end.
    for (let i = 0; i < 200 && held.size; i++) await new Promise((res) => setTimeout(res, 10));
    assert.equal(held.size, 0);
  } finally {
    for (const s of held) s.destroy();
    mute.close();
  }
});

test('proxy: curl through the gateway, reselection lines, status on SIGUSR1, exit 0 on SIGINT', async () => {
  gw.setScript({ connect: { requireToken: 'tok-cli' } });
  gw.resetRecords();
  const tokenFile = file('token', 'tok-cli\n');
  const run = start(['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0',
    '--interval', '200', '--timeout', '1000', '--token-file', tokenFile, '--log-level', '3']);
  try {
    const [, port] = await run.waitFor(PROXY_LINE);
    assert.equal(await curl(port, `${webUrl}/through`), 'hello /through');
    assert.deepEqual(connects(gw).map((b) => [b.dst_addr, b.token]), [['localhost', 'tok-cli']]);

    await run.waitFor(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z gw → gw gw=\d+$/);
    // Selections that change nothing but the ping times print nothing.
    await passes(gw, 4);
    assert.equal(run.lines.filter((l) => l.includes(' → ')).length, 1, run.stdout);
    run.child.kill('SIGUSR1');
    await run.waitFor(new RegExp(`Z status: proxy on 127\\.0\\.0\\.1:${port}, gateway gw in use$`));
    await run.waitFor(/^ {2}connections: 0 active, 1 since the start, 0 refused; up \d+ B, down \d+ B; straight out 0, gw 1 tunnels$/);
    await run.waitFor(new RegExp(`^gw +${gw.address} +ok +\\d+ +- +-$`));
  } finally {
    run.child.kill('SIGINT');
  }
  const r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.equal(r.stdout.split('\n').filter((l) => PROXY_LINE.test(l)).length, 1);
  assert.doesNotMatch(r.stdout + r.stderr, /tok-cli/);
});

test('proxy: a selection is printed when the gateway in use or a gateway\'s state changes; --verbose prints all', async () => {
  gw.setScript({});
  gw.resetRecords();
  const run = start(['proxy', '--json', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0',
    '--interval', '100', '--timeout', '1000', '--log-level', '3']);
  const events = () => run.lines.map((l) => JSON.parse(l)).filter((e) => e.event === 'reselect');
  const seen = () => events().map((e) => [e.from, e.to, ...e.gatewaysStatus.map((g) => [g.connectionStatus, g.reason])]);
  const want = [];
  // Each step changes the gateway's answer, then lets several passes go by.
  const steps = [
    [{}, ['gw', 'gw', ['ok', null]]],
    // Slower answers change the ping times only.
    [{ status: { delayMs: 40 } }, null],
    [{ status: { mode: 'error', errorMessage: 'maintenance' } }, ['gw', '', ['unavailable', 'maintenance']]],
    // Still down, for another reason.
    [{ status: { mode: 'error', errorMessage: 'overloaded' } }, ['', '', ['unavailable', 'overloaded']]],
    [{}, ['', 'gw', ['ok', null]]],
  ];
  try {
    for (const [script, event] of steps) {
      gw.setScript(script);
      if (event) {
        want.push(event);
        await until(() => events().length >= want.length, JSON.stringify(event));
      }
      await passes(gw, 4);
      assert.deepEqual(seen(), want, run.stdout);
    }
  } finally {
    run.child.kill('SIGINT');
  }
  let r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  const listening = JSON.parse(r.stdout.split('\n')[0]);
  assert.equal(listening.event, 'listening');
  for (const e of [listening, ...events()]) assert.match(e.time, new RegExp(`^${ISO}$`));

  // --verbose: a line for every selection, also when nothing changed.
  gw.setScript({});
  const verbose = start(['proxy', '--verbose', '--gateway', `gw=${gw.address}`, '--ca', caFile,
    '--listen', '127.0.0.1:0', '--interval', '100', '--timeout', '1000', '--log-level', '3']);
  try {
    await until(() => verbose.lines.filter((l) => new RegExp(`^${ISO} gw → gw gw=\\d+$`).test(l)).length >= 4,
      `four selection lines in:\n${verbose.stdout}`);
  } finally {
    verbose.child.kill('SIGINT');
  }
  r = await verbose.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
});

test('proxy: RADIUS password and challenge answers read from standard input', async () => {
  const LOGIN = 3;
  const CHALLENGE = 4;
  const challenge = { body: { type: 3, server_reply: 'code?', radius_server_id: 'srv', state: 'c3RhdGU=' } };
  const radius = (g, type) => g.requests.filter((r) => r.type === type).map((r) => r.body);
  const base = ['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0',
    '--interval', '60000', '--log-level', '3', '--login', 'alice'];

  // Both answers written at once: each question takes one line.
  gw.setScript({
    status: { radiusSettings: { label_password: 'Pass code' } },
    radius: { login: [challenge], challenge: [{ body: { type: 1, token: 'tok-77' } }] },
    connect: { requireToken: 'tok-77' },
  });
  gw.resetRecords();
  const run = start(base, { stdin: 'pipe' });
  run.child.stdin.end('secret\r\n123456\n');
  try {
    const [, port] = await run.waitFor(PROXY_LINE);
    assert.equal(await curl(port, `${webUrl}/radius`), 'hello /radius');
  } finally {
    run.child.kill('SIGTERM');
  }
  let r = await run.exited;
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(radius(gw, LOGIN), [{ login: 'alice', pass: 'secret' }]);
  assert.deepEqual(radius(gw, CHALLENGE).map((b) => b.challenge), ['123456']);
  assert.deepEqual(connects(gw).map((b) => b.token), ['tok-77'], 'the login token reached the tunnel request');
  // The questions use the gateway's label and the server's reply; answers and token stay unprinted.
  assert.match(r.stderr, /^Pass code: $/m);
  assert.match(r.stderr, /^code\? $/m);
  assert.doesNotMatch(r.stdout + r.stderr, /secret|123456|tok-77/);

  // The password from a file, the challenge answer from stdin, then a rejection.
  gw.setScript({ radius: { login: [challenge], challenge: [{ body: { type: 2, server_reply: 'denied' } }] } });
  gw.resetRecords();
  const pwFile = file('password', 'from-file\n');
  r = await gwclient([...base, '--password-file', pwFile], { input: '999\n' });
  assert.equal(r.code, 1, r.stderr);
  assert.match(r.stderr, /^gwclient: login rejected: denied$/m);
  assert.doesNotMatch(r.stdout, /proxy listening/);
  assert.deepEqual(radius(gw, LOGIN), [{ login: 'alice', pass: 'from-file' }]);
  assert.deepEqual(radius(gw, CHALLENGE).map((b) => b.challenge), ['999']);

  // Standard input ends before the challenge is answered.
  gw.resetRecords();
  r = await gwclient(base, { input: 'secret\n' });
  assert.equal(r.code, 1, r.stderr);
  assert.match(r.stderr, /^gwclient: standard input ended before the answer$/m);
  assert.equal(radius(gw, CHALLENGE).length, 0);

  // --json: the login's outcome is an event, as on standard error, without the token.
  const pw = file('password-json', 'pw-json\n');
  const outcomes = [
    [{ body: { type: 1, token: 'tok-json' } }, 0, { resultType: 1 }],
    [{ body: { type: 2, server_reply: 'denied' } }, 1, { resultType: 2, message: 'denied' }],
  ];
  for (const [answer, code, fields] of outcomes) {
    gw.setScript({ radius: { login: [answer] } });
    const json = start([...base, '--json', '--password-file', pw]);
    try {
      await json.waitFor(/"event":"login"/);
    } finally {
      json.child.kill('SIGTERM');
    }
    r = await json.exited;
    assert.equal(r.code, code, r.stderr);
    const login = JSON.parse(r.stdout.split('\n')[0]);
    assert.match(login.time, new RegExp(`^${ISO}$`));
    assert.deepEqual(login, { event: 'login', time: login.time, gateway: 'gw', login: 'alice', ...fields });
    assert.doesNotMatch(r.stdout + r.stderr, /pw-json|tok-json/);
  }
});

function curlArgs(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '15', ...args],
      (err, stdout, stderr) => (err ? reject(new Error(`curl: ${stderr || err.message}`)) : resolve(stdout)));
  });
}

test('proxy: --user with a password file or standard input, --http, --no-direct, --failover, --early-reply', async () => {
  gw.setScript({});
  gw.resetRecords();
  const pwFile = file('proxy-password', 'pw-from-file\n');
  const envPwFile = file('proxy-password-env', 'pw-from-env\n');
  const base = ['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0',
    '--interval', '60000', '--log-level', '3'];
  // The option wins over the environment.
  let run = start([...base, '--user', 'alice', '--proxy-password-file', pwFile, '--http', '--no-direct', '--failover',
    '--spare-tunnels', '2', '--early-reply'], { env: { GWCLIENT_PROXY_PASSWORD_FILE: envPwFile } });
  try {
    const [, port] = await run.waitFor(PROXY_LINE);
    const proxy = `http://127.0.0.1:${port}`;
    assert.equal(await curlArgs(['-x', proxy, '-p', '-U', 'alice:pw-from-file', `${webUrl}/http`]), 'hello /http');
    await assert.rejects(curlArgs(['-x', proxy, '-p', `${webUrl}/http`]), /407/);
    assert.equal(await curlArgs(['--socks5-hostname', `127.0.0.1:${port}`, '--proxy-user', 'alice:pw-from-file',
      `${webUrl}/socks`]), 'hello /socks');
    assert.equal(connects(gw).length, 2);
    // Two connections wait at the gateway, ready for the next tunnels.
    for (let i = 0; i < 500 && gw.waiting !== 2; i++) await new Promise((res) => setTimeout(res, 20));
    assert.equal(gw.waiting, 2);
  } finally {
    run.child.kill('SIGINT');
  }
  let r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.doesNotMatch(r.stdout + r.stderr, /pw-from-file/);

  // The password read from standard input; no HTTP without --http.
  run = start([...base, '--user', 'bob'], { stdin: 'pipe' });
  run.child.stdin.end('pw-typed\n');
  try {
    const [, port] = await run.waitFor(PROXY_LINE);
    assert.equal(await curlArgs(['--socks5-hostname', `127.0.0.1:${port}`, '--proxy-user', 'bob:pw-typed',
      `${webUrl}/stdin`]), 'hello /stdin');
    await assert.rejects(curlArgs(['-x', `http://127.0.0.1:${port}`, '-p', `${webUrl}/stdin`]));
  } finally {
    run.child.kill('SIGINT');
  }
  r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.match(r.stderr, /^Proxy password for bob: $/m);
  assert.doesNotMatch(r.stdout + r.stderr, /pw-typed/);

  // The password file from the environment alone: nothing is asked.
  run = start([...base, '--user', 'carol'], { stdin: 'pipe', env: { GWCLIENT_PROXY_PASSWORD_FILE: envPwFile } });
  try {
    const [, port] = await run.waitFor(PROXY_LINE);
    assert.equal(await curlArgs(['--socks5-hostname', `127.0.0.1:${port}`, '--proxy-user', 'carol:pw-from-env',
      `${webUrl}/env`]), 'hello /env');
  } finally {
    run.child.kill('SIGINT');
  }
  r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
  assert.doesNotMatch(r.stderr, /Proxy password/);
  assert.doesNotMatch(r.stdout + r.stderr, /pw-from-env/);
});

test('engine lines on standard error: ISO UTC time, then the text as the engine writes it; --log-level 4', async () => {
  gw.setScript({});
  const pwFile = file('proxy-password-log', 'right\n');
  const refused = new RegExp(`^${ISO} Invalid Username or Password for Auth$`, 'm');
  const pingFailed = new RegExp(`^${ISO} \\[   INFO   \\] gateway-select: ping for gateway down faield with error: `
    + `dial tcp ${downAddress}: connect: connection refused$`, 'm');
  for (const [level, info] of [['1', true], ['4', false]]) {
    const run = start(['proxy', '--gateway', `gw=${gw.address}`, '--gateway', `down=${downAddress}`, '--ca', caFile,
      '--listen', '127.0.0.1:0', '--interval', '60000', '--timeout', '1000', '--log-level', level,
      '--user', 'alice', '--proxy-password-file', pwFile]);
    try {
      const [, port] = await run.waitFor(PROXY_LINE);
      await assert.rejects(curlArgs(['--socks5-hostname', `127.0.0.1:${port}`, '--proxy-user', 'alice:wrong', webUrl]));
      // The proxy's refusal is written at every level, without a tag.
      await until(() => refused.test(run.stderr), `the refusal in:\n${run.stderr}`);
    } finally {
      run.child.kill('SIGINT');
    }
    const r = await run.exited;
    assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
    if (info) {
      assert.match(r.stderr, pingFailed);
      // The listener's end at the stop is reported by one of the engine's few tagged error lines.
      assert.match(r.stderr, new RegExp(`^${ISO} \\[  ERROR!  \\] SOCKS5 Serve error: `, 'm'));
    } else assert.doesNotMatch(r.stderr, /\[ +(DEBUG|INFO|WARN|ERROR!) +\]/);
    // Nothing else: each line is an engine line or gwclient's own.
    for (const line of r.stderr.trimEnd().split('\n')) {
      assert.match(line, new RegExp(`^(${ISO} |gwclient: )`), JSON.stringify(line));
    }
  }
});

const haveV6 = Object.values(os.networkInterfaces()).flat().some((a) => a.address === '::1');

test('proxy: --listen [::1]:0 listens on IPv6', { skip: !haveV6 && '::1 is not available on this host' }, async () => {
  gw.setScript({});
  gw.resetRecords();
  const run = start(['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '[::1]:0',
    '--interval', '60000', '--log-level', '3', '--http']);
  try {
    const [, port] = await run.waitFor(/^proxy listening on \[::1\]:(\d+)$/);
    assert.equal(await curlArgs(['--socks5-hostname', `[::1]:${port}`, `${webUrl}/v6`]), 'hello /v6');
    assert.equal(await curlArgs(['--proxy', `http://[::1]:${port}`, `${webUrl}/v6http`]), 'hello /v6http');
    assert.equal(connects(gw).length, 2);
    run.child.kill('SIGUSR1');
    await run.waitFor(new RegExp(`Z status: proxy on \\[::1\\]:${port}, gateway gw in use$`));
  } finally {
    run.child.kill('SIGINT');
  }
  const r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
});

test('proxy: --bypass and --block, comma-separated and repeated, reach the proxy', async () => {
  gw.setScript({});
  gw.resetRecords();
  const echo = net.createServer({ allowHalfOpen: true }, (c) => c.pipe(c));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  const echoPort = echo.address().port;
  // With --no-direct and the gateway in use, only the bypass list sends
  // anything straight out; 127.0.0.2 is bypassed and blocked, and block wins.
  const run = start(['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0',
    '--interval', '60000', '--log-level', '3', '--no-direct',
    '--bypass', '127.0.0.0/8', '--block', 'localhost', '--block', '127.0.0.2, ::1']);
  try {
    const [, port] = await run.waitFor(PROXY_LINE);
    const direct = await socks.connect(Number(port), '127.0.0.1', echoPort);
    assert.equal(direct.reply[1], 0);
    const back = socks.readAll(direct.socket, 10000);
    direct.socket.end('straight out');
    assert.equal((await back).toString(), 'straight out');
    for (const host of ['localhost', '127.0.0.2', '::1']) {
      const { reply, socket } = await socks.connect(Number(port), host, echoPort);
      socket.destroy();
      assert.equal(reply[1], 2, `${host}: ${reply.toString('hex')}`);
    }
    assert.deepEqual(connects(gw), []);
  } finally {
    run.child.kill('SIGINT');
    echo.close();
  }
  const r = await run.exited;
  assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
});

const haveScript = spawnSync('script', ['--version']).status === 0;

test('proxy on a terminal: answers typed without echo, keys s and q', { skip: !haveScript && 'no script(1)' }, async () => {
  gw.setScript({
    status: { radiusSettings: { label_password: 'Pass' } },
    radius: { login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 's' } }],
      challenge: [{ body: { type: 1, token: 'tok-tty' } }] },
  });
  gw.resetRecords();
  const cmd = [process.execPath, CLI, 'proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile,
    '--listen', '127.0.0.1:0', '--interval', '60000', '--log-level', '3', '--login', 'alice']
    .map((a) => `'${a}'`).join(' ');
  // script(1) gives the program a pseudo-terminal; our pipe feeds its keyboard.
  const child = spawn('script', ['-qfec', `exec ${cmd}`, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'] });
  const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
  let screen = '';
  // Each key sequence is typed only once the program shows what it answers,
  // so it lands in raw mode: a cooked terminal would echo it.
  const steps = [[/Pass: $/, 'tty-pass\r'], [/code\? $/, 'xy\u007fzw\r'], [/proxy listening on/, 's'], [/status: proxy on/, 'q']];
  child.stdout.on('data', (d) => {
    screen += d;
    if (steps.length && steps[0][0].test(screen)) setTimeout((keys) => child.stdin.write(keys), 50, steps.shift()[1]);
  });
  const code = await new Promise((resolve) => child.on('close', resolve));
  clearTimeout(killer);
  assert.equal(steps.length, 0, `stuck before ${steps[0] && steps[0][0]}:\n${screen}`);
  assert.equal(code, 0, screen);
  assert.deepEqual(gw.requests.filter((r) => r.type === 3 || r.type === 4).map((r) => r.body.pass ?? r.body.challenge),
    ['tty-pass', 'xzw'], 'backspace edits the answer');
  // Letters, not digits: a port number on the screen could hold digits.
  assert.doesNotMatch(screen, /tty-pass|xzw|tok-tty/);
  assert.match(screen, /gateway gw in use/);
});

test('--json: one object per line from test, and from the proxy on SIGUSR1', async () => {
  gw.setScript({});
  let r = await gwclient(['test', '--json', '--timeout', '2000', '--ca', caFile,
    '--gateway', `gw=${gw.address}`, '--gateway', `down=${downAddress}`]);
  assert.equal(r.code, 0, r.stderr);
  const rows = r.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(rows.map((o) => [o.event, o.name, o.connectionStatus, o.reason]), [
    ['gateway', 'gw', 'ok', null],
    ['gateway', 'down', 'unavailable', `dial tcp ${downAddress}: connect: connection refused`],
  ]);
  for (const o of rows) assert.match(o.time, new RegExp(`^${ISO}$`));

  const run = start(['proxy', '--json', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0',
    '--interval', '200', '--timeout', '1000', '--log-level', '3']);
  try {
    const [line] = await run.waitFor(/^\{"event":"listening".*$/);
    const { address } = JSON.parse(line);
    assert.match(address, /^127\.0\.0\.1:[1-9]\d*$/);
    await run.waitFor(/^\{"event":"reselect"/);
    // One connection held open through the tunnel, for the list.
    const held = await socks.connect(Number(address.split(':')[1]), '127.0.0.1', web.address().port);
    run.child.kill('SIGUSR1');
    const st = JSON.parse((await run.waitFor(/^\{"event":"status".*$/))[0]);
    held.socket.destroy();
    assert.deepEqual([st.proxyStats.active, st.proxyStats.total, Object.keys(st.proxyStats.gateways)], [1, 1, ['gw']]);
    assert.deepEqual(st.connections.map((c) => [c.frontEnd, c.destination, c.route, c.gateway]),
      [['socks5', `127.0.0.1:${web.address().port}`, 'tunnel', 'gw']]);
    assert.equal(st.proxyAddress, address);
    assert.equal(st.activeGatewayName, 'gw');
    assert.deepEqual(st.gatewaysStatus.map((g) => [g.name, g.connectionStatus, g.reason]), [['gw', 'ok', null]]);
  } finally {
    run.child.kill('SIGINT');
  }
  r = await run.exited;
  assert.equal(r.code, 0, r.stderr);
  assert.ok(r.stdout.trimEnd().split('\n').every((l) => JSON.parse(l).event), r.stdout);
});

test('on a terminal, selection and engine lines wait for the open question; Ctrl-C at a question exits 130',
  { skip: !haveScript && 'no script(1)' }, async () => {
    gw.setScript({
      status: { radiusSettings: { label_password: 'Pass' } },
      radius: { login: [{ body: { type: 3, server_reply: 'code?', radius_server_id: 's' } }] },
    });
    // The gateway that is down gives an engine line at every selection.
    const cmd = [process.execPath, CLI, 'proxy', '--gateway', `gw=${gw.address}`, '--gateway', `down=${downAddress}`,
      '--ca', caFile, '--listen', '127.0.0.1:0', '--interval', '100', '--timeout', '1000', '--log-level', '1',
      '--login', 'alice']
      .map((a) => `'${a}'`).join(' ');
    const child = spawn('script', ['-qfec', `exec ${cmd}`, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'] });
    const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
    let screen = '';
    let atPassword = null;
    child.stdout.on('data', (d) => {
      screen += d;
      if (atPassword === null && /Pass: $/.test(screen)) {
        atPassword = screen.length;
        // Several selections fall due while the question is open.
        setTimeout(() => child.stdin.write('pw\r'), 1000);
      } else if (atPassword !== null && /code\? $/.test(screen)) {
        setTimeout(() => child.stdin.write('\u0003'), 50);
      }
    });
    const code = await new Promise((resolve) => child.on('close', resolve));
    clearTimeout(killer);
    assert.equal(code, 130, screen);
    const afterQuestion = screen.slice(atPassword);
    // Nothing between the question and the end of its line; the held lines follow the answer.
    assert.match(afterQuestion, /^\r?\n/, JSON.stringify(afterQuestion));
    assert.match(afterQuestion, /Z gw → gw gw=\d+/);
    assert.ok(afterQuestion.indexOf('→') > afterQuestion.indexOf('\n'));
    assert.ok(afterQuestion.indexOf('ping for gateway down') > afterQuestion.indexOf('\n'), afterQuestion);
  });

test('engine errors: one line with code and message, exit 2', async () => {
  const garbageCa = file('garbage.pem', 'not a certificate');
  const cases = [
    [['test', '--gateway', `gw=${gw.address}`, '--ca', garbageCa],
      'gwclient: error 111: invalid tls certificates: failed to parse CA Certificate'],
    // A lock on an unknown name fails after connecting: the client disconnects
    // and exits. The explicit every-address listen is warned about first.
    [['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--lock', 'nope', '--listen', '0.0.0.0:1080'],
      'gwclient: error 99: gateway-selector: invalid gateway name nope'],
    [['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--lock', 'nope', '--listen', '[::]:1080'],
      'gwclient: error 99: gateway-selector: invalid gateway name nope'],
    // The patterns are checked when the proxy starts, after connecting.
    [['proxy', '--gateway', `gw=${gw.address}`, '--ca', caFile, '--listen', '127.0.0.1:0', '--bypass', 'localhost',
      '--block', '10.0.0.0/33'],
      "gwclient: error: value 'block' has a bad pattern '10.0.0.0/33'"],
  ];
  gw.setScript({});
  for (const [args, line] of cases) {
    const r = await gwclient([...args, '--log-level', '3']);
    assert.equal(r.code, 2, r.stderr);
    assert.equal(r.stderr.split('\n').filter((l) => l.startsWith('gwclient: error')).join('\n'), line);
    assert.equal(r.stdout, '');
    const every = args.find((a) => a === '0.0.0.0:1080' || a === '[::]:1080');
    if (every) assert.ok(r.stderr.includes(`gwclient: warning: the proxy will listen on every address of this host (${every})`), r.stderr);
  }
});

test('usage errors exit 64 with one line and a hint', async () => {
  const g = ['--gateway', 'gw=127.0.0.1:9'];
  const cases = [
    [[], 'a command is needed: test or proxy'],
    [['frob', ...g], "unknown command 'frob'"],
    [['test'], 'no gateway given (--gateway NAME=HOST:PORT or --gateways FILE)'],
    [['test', '--bogus', ...g], "unknown option '--bogus'"],
    [['test', '--gateway'], "option '--gateway' needs a value"],
    [['test', '--gateway', 'gw=nowhere'], "--gateway: 'nowhere' is not a HOST:PORT gateway address"],
    [['test', ...g, '--gateway', 'gw=127.0.0.1:10'], "gateway 'gw' is given twice"],
    [['test', ...g, '--timeout', '1s'], "--timeout: expected a whole number from 1 to 2147483647, got '1s'"],
    [['test', ...g, '--listen', '127.0.0.1:1'], "option '--listen' is not used by 'test'"],
    [['test', ...g, '--ca', path.join(tmp, 'missing.pem')], `--ca: cannot read '${path.join(tmp, 'missing.pem')}': ENOENT`],
    [['test', '--gateways', file('bad.json', '{"name":"x"}')], `--gateways: '${path.join(tmp, 'bad.json')}' must hold an array of {"name", "address"}`],
    [['proxy', ...g, '--listen', 'localhost'], "--listen: expected HOST:PORT, got 'localhost'"],
    [['proxy', ...g, '--spare-tunnels', '9'], "--spare-tunnels: expected a whole number from 0 to 8, got '9'"],
    [['proxy', ...g, '--login', 'alice', '--token', 't'], "'--login' and a token exclude each other: a login brings its own token"],
    [['proxy', ...g, '--password-file', caFile], "'--password-file' needs '--login USER'"],
    [['proxy', ...g, '--proxy-password-file', caFile], "'--proxy-password-file' needs '--user NAME'"],
    [['proxy', ...g, '--user', ''], '--user: the user name is empty'],
    [['proxy', ...g, '--control', '192.0.2.1:9090'], '--control: 192.0.2.1 is not a loopback address; another address needs --control-secret FILE'],
    [['proxy', ...g, '--control', 'localhost'], "--control: expected HOST:PORT, got 'localhost'"],
    [['proxy', ...g, '--control-secret', caFile], "'--control-secret' needs '--control HOST:PORT'"],
    [['proxy', ...g, '--control', '[::]:0', '--control-secret', file('empty-secret', '\n')],
      `--control-secret: '${path.join(tmp, 'empty-secret')}' must hold one word of at least one character`],
    [['test', ...g, '--control', '9090'], "option '--control' is not used by 'test'"],
    [['test', ...g, '--http'], "option '--http' is not used by 'test'"],
    [['proxy', ...g, '--bypass', 'localhost,,10.0.0.0/8'], "--bypass: an empty pattern in 'localhost,,10.0.0.0/8'"],
    [['proxy', ...g, '--block', 'localhost', '--block', ' '], "--block: an empty pattern in 'localhost, '"],
    [['proxy', ...g, '--bypass', 'localhost,'], "--bypass: an empty pattern in 'localhost,'"],
    [['test', ...g, '--block', 'localhost'], "option '--block' is not used by 'test'"],
    [['test', ...g, '--log-level', '5'], "--log-level: expected a whole number from 0 to 4, got '5'"],
    [['test', ...g, '--verbose'], "option '--verbose' is not used by 'test'"],
  ];
  const results = await Promise.all(cases.map(([args]) => gwclient(args)));
  results.forEach((r, i) => {
    const [args, message] = cases[i];
    assert.equal(r.code, 64, args.join(' '));
    assert.equal(r.stderr, `gwclient: usage: ${message}\nTry 'gwclient --help' for more information.\n`);
    assert.equal(r.stdout, '');
  });
});

test('GWCLIENT_CA and GWCLIENT_PROXY_PASSWORD_FILE stand in for their options; the command line wins', async () => {
  gw.setScript({});
  const missing = path.join(tmp, 'missing.pem');
  const g = ['--gateway', `gw=${gw.address}`, '--timeout', '2000', '--log-level', '3'];
  const cases = [
    // The proxy password file is not read by a command that has no use for it.
    [{ GWCLIENT_CA: caFile, GWCLIENT_PROXY_PASSWORD_FILE: missing }, ['test'], 0],
    [{ GWCLIENT_CA: caFile }, ['test', '--ca', otherCaFile], 1],
    [{ GWCLIENT_CA: missing }, ['test', '--ca', caFile], 0],
    [{ GWCLIENT_CA: missing }, ['test'], 64, `gwclient: usage: GWCLIENT_CA: cannot read '${missing}': ENOENT`],
    [{ GWCLIENT_PROXY_PASSWORD_FILE: missing }, ['proxy', '--ca', caFile, '--user', 'u'], 64,
      `gwclient: usage: GWCLIENT_PROXY_PASSWORD_FILE: cannot read '${missing}': ENOENT`],
    // Without --user it is left alone: the proxy gets as far as the lock, which fails.
    [{ GWCLIENT_PROXY_PASSWORD_FILE: missing }, ['proxy', '--ca', caFile, '--lock', 'nope', '--listen', '127.0.0.1:0'], 2,
      'gwclient: error 99: gateway-selector: invalid gateway name nope'],
  ];
  const results = await Promise.all(cases.map(([env, args]) => start([...args, ...g], { env }).exited));
  results.forEach((r, i) => {
    const [env, args, code, line] = cases[i];
    assert.equal(r.code, code, `${JSON.stringify(env)} ${args.join(' ')}\n${r.stdout}${r.stderr}`);
    if (line) assert.equal(r.stderr.split('\n').find((l) => l.startsWith('gwclient: ')), line);
  });
});

test('--version and --help', async () => {
  const [v, h, h2] = await Promise.all([
    gwclient(['--version']), gwclient(['--help']), gwclient(['proxy', '--bogus', '-h'])]);
  assert.deepEqual([v.code, v.stdout, v.stderr], [0, `gwclient ${VERSION}\n`, '']);
  assert.equal(h.code, 0);
  assert.match(h.stdout, /^Usage:\n {2}gwclient test /);
  for (const opt of ['--gateway', '--gateways', '--ca', '--timeout', '--listen', '--interval', '--threshold',
    '--login', '--password-file', '--token', '--lock', '--log-level', '--user', '--proxy-password-file',
    '--http', '--no-direct', '--failover', '--spare-tunnels', '--early-reply', '--bypass', '--block', '--verbose',
    'GWCLIENT_CA', 'GWCLIENT_PROXY_PASSWORD_FILE']) {
    assert.ok(h.stdout.includes(`${opt} `) || h.stdout.includes(`${opt}\n`), opt);
  }
  assert.match(h.stdout, /0 debug, 1 info \(default\),\s+2 warning, 3 error, 4 nothing/);
  assert.deepEqual([h2.code, h2.stdout], [0, h.stdout], 'help wins over a bad option');
});
