'use strict';
// Runs the documents' JavaScript programs and fragments in an app that
// installed the package, inside a network namespace of its own whose
// /etc/hosts names the README's gateways (the caller sets both up): the
// examples' fixed ports and made-up names then reach only this namespace's
// loopback, where gateway emulators answer for them.
//   node doc-examples-child.js APP_DIR PROGRAM.js|- FRAGMENT.js...
// Prints one JSON line: { program: { code, signal, output } | null,
// fragments: [{ file, error }] }. Each fragment runs in a process of its own
// (this file with --fragment), so that one that leaves a server running (as
// an embedding example does) holds no port another needs.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createRequire } = require('node:module');

const { runCommand } = require('./child-process.js');

if (process.argv[2] === '--fragment') {
  // --fragment APP_DIR FILE GATEWAYS_JSON CA_FILE: one fragment; the exit
  // ends whatever it left running.
  const [, dir, file, gatewaysJson, caFile] = process.argv.slice(2);
  const run = createRequire(path.join(dir, 'app.js'))(path.resolve(dir, file));
  run({ gateways: JSON.parse(gatewaysJson), caCert: fs.readFileSync(caFile, 'utf8') }).then(
    () => process.exit(0),
    (e) => {
      console.log(JSON.stringify({ error: e && e.code !== undefined ? `error ${e.code}: ${e.message}` : String(e && e.stack ? e.stack : e) }));
      process.exit(1);
    },
  );
  return;
}

const [appDir, program, ...fragments] = process.argv.slice(2);
const appRequire = createRequire(path.join(appDir, 'app.js'));
const { GatewayEmulator, generateCerts } = appRequire('gateway-client/emulator');

// README names, as the namespace's hosts file maps them.
const README_GATEWAYS = [['eu', '127.0.0.1'], ['us', '127.0.0.2']];
const RADIUS_LABELS = { label_user: 'User', label_password: 'Password' };

// The README's program with a terminal (script(1) gives it one): it is
// answered "secret" at the password question and "123456" at the
// challenge, then interrupted with Ctrl-C once it shows how to use the proxy.
function runProgram(file, certs) {
  fs.writeFileSync(path.join(appDir, 'gateways-ca.pem'), certs.caPem);
  return new Promise((resolve) => {
    // exec: no shell between, which a Ctrl-C would reach too.
    const child = spawn('script', ['-qfec', `exec ${process.execPath} ${file}`, '/dev/null'], { cwd: appDir });
    let output = '';
    const answered = new Set();
    const answer = (key, pattern, text) => {
      if (!answered.has(key) && pattern.test(output)) {
        answered.add(key);
        child.stdin.write(text);
      }
    };
    child.stdout.on('data', (d) => {
      output += d;
      answer('password', /password: /, 'secret\r');
      answer('challenge', /Code\? /, '123456\r');
      answer('interrupt', /curl --socks5-hostname 127\.0\.0\.1:\d+ /, '\x03');
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}

async function main() {
  const certs = generateCerts({ extraNames: ['DNS:gw-eu.example.net', 'DNS:gw-us.example.net'] });
  const radius = {
    login: [{ body: { type: 3, server_reply: 'Code?', radius_server_id: 's', state: Buffer.from('st').toString('base64') } }],
    challenge: [{ body: { type: 1, token: 'tok' } }],
  };
  const readmeGateways = README_GATEWAYS.map(([name, host]) => new GatewayEmulator({
    name, host, port: 443, certs, script: { status: { radiusSettings: RADIUS_LABELS }, radius },
  }));
  // The fragments' gateway, which accepts a login at once.
  const gw = new GatewayEmulator({
    name: 'eu', certs,
    script: { status: { radiusSettings: RADIUS_LABELS }, radius: { login: [{ body: { type: 1, token: 'tok' } }] } },
  });
  await Promise.all([gw.start(), ...readmeGateways.map((g) => g.start())]);
  const result = { program: null, fragments: [] };
  try {
    if (program !== '-') result.program = await runProgram(program, certs);
    const gateways = JSON.stringify([{ name: 'eu', address: gw.address }]);
    const caFile = path.join(appDir, 'fragments-ca.pem');
    fs.writeFileSync(caFile, certs.caPem);
    for (const file of fragments) {
      const r = await runCommand(process.execPath, [__filename, '--fragment', appDir, file, gateways, caFile],
        { deadlineMs: 30000 });
      const error = r.code === 0 ? null : (r.result && r.result.error) || `exit ${r.code} ${r.signal}: ${r.stderr}`;
      result.fragments.push({ file, error });
    }
  } finally {
    await Promise.all([gw.stop(), ...readmeGateways.map((g) => g.stop())]);
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
