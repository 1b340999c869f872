'use strict';
// The peers a bench measures against: this proxy, microsocks, dante, nginx,
// the bench gateway and stunnel4, and the bulk-download client with its rows.

const fs = require('node:fs');
const path = require('node:path');
const { root, binDir } = require('./config.js');
const { stat } = require('./report.js');
const { start, startIn, nextJson, run, freePort, waitListening, waitListeningIn, tool } = require('./processes.js');

// ---- servers under test ------------------------------------------------------------

async function startOurs(cfg, name, ns = null) {
  const child = startIn(ns, process.execPath, [path.join(__dirname, '..', 'client_child.js'), 'proxy', JSON.stringify(cfg)], name);
  child.stopOnStdinEnd = true;
  const { port, pid } = await nextJson(child, name);
  return { name, child, port, pid };
}

async function startMicrosocks(bin) {
  const port = await freePort();
  const child = start(bin, ['-i', '127.0.0.1', '-p', String(port)], 'microsocks');
  await waitListening(port, 'microsocks');
  return { name: 'microsocks', child, port, pid: child.pid };
}

async function startDante(bin, dir) {
  const port = await freePort();
  const conf = path.join(dir, `danted-${port}.conf`);
  const root = process.getuid && process.getuid() === 0;
  fs.writeFileSync(
    conf,
    [
      `logoutput: ${path.join(dir, 'danted.log')}`,
      `internal: 127.0.0.1 port = ${port}`,
      'external: 127.0.0.1',
      'clientmethod: none',
      'socksmethod: none',
      ...(root ? ['user.privileged: root', 'user.unprivileged: nobody'] : []),
      'client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }',
      'socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }',
      '',
    ].join('\n'),
  );
  const child = start(bin, ['-f', conf, '-p', path.join(dir, `danted-${port}.pid`)], 'dante');
  await waitListening(port, 'dante');
  return { name: 'dante', child, port, pid: child.pid };
}

async function startNginx(bin, dir, wwwDir, ns = null) {
  const port = await freePort();
  const prefix = path.join(dir, 'nginx');
  fs.mkdirSync(path.join(prefix, 'tmp'), { recursive: true });
  const conf = path.join(prefix, 'nginx.conf');
  const root = process.getuid && process.getuid() === 0;
  const tmp = path.join(prefix, 'tmp');
  fs.writeFileSync(
    conf,
    `${root ? 'user root root;\n' : ''}daemon off;
worker_processes 2;
pid ${path.join(prefix, 'nginx.pid')};
error_log ${path.join(prefix, 'error.log')};
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path ${tmp}; proxy_temp_path ${tmp}; fastcgi_temp_path ${tmp};
  uwsgi_temp_path ${tmp}; scgi_temp_path ${tmp};
  server { listen 127.0.0.1:${port}; root ${wwwDir}; }
}
`,
  );
  const child = startIn(ns, bin, ['-p', prefix, '-c', conf, '-e', path.join(prefix, 'error.log')], 'nginx');
  if (ns) await waitListeningIn(ns, `127.0.0.1:${port}`, 'nginx');
  else await waitListening(port, 'nginx');
  return { child, port };
}

async function startGateway(dir, listens, name, extra = [], ns = null) {
  const args = ['--cert', path.join(dir, 'gw-cert.pem'), '--key', path.join(dir, 'gw-key.pem'), ...extra];
  for (const l of listens) args.push('--listen', l);
  const child = startIn(ns, path.join(binDir, 'gwbench_gateway'), args, name);
  const { ports } = await nextJson(child, name);
  return { child, ports };
}

// stunnel4 in client mode: plain TCP in on a loopback port, TLS out to
// `target`, the chain and the address verified as this proxy verifies them.
async function startStunnel(bin, dir, target, resume, { ns = null, checkIP = '127.0.0.1' } = {}) {
  const port = await freePort();
  const conf = path.join(dir, `stunnel-${port}.conf`);
  fs.writeFileSync(
    conf,
    [
      'foreground = yes',
      'pid =',
      'debug = 3',
      `output = ${path.join(dir, `stunnel-${port}.log`)}`,
      '[tunnel]',
      'client = yes',
      `accept = 127.0.0.1:${port}`,
      `connect = ${target}`,
      `CAfile = ${path.join(dir, 'ca.pem')}`,
      'verifyChain = yes',
      `checkIP = ${checkIP}`,
      `sessionResume = ${resume ? 'yes' : 'no'}`,
      '',
    ].join('\n'),
  );
  const child = startIn(ns, bin, [conf], 'stunnel');
  if (ns) await waitListeningIn(ns, `127.0.0.1:${port}`, 'stunnel4');
  else await waitListening(port, 'stunnel4');
  return { name: `stunnel4${resume ? ' with' : ' without'} session resumption`, child, port, pid: child.pid };
}

// The gateway's running counts of handshakes and resumed ones.
async function gatewayStats(gw) {
  gw.child.stdin.write('stats\n');
  return nextJson(gw.child, 'gateway stats');
}


async function bulkGet(addr, { socks, tls, ca } = {}) {
  const args = ['get', '--addr', addr, '--path', '/big'];
  if (socks) args.push('--socks', `127.0.0.1:${socks}`);
  if (tls) args.push('--tls', '--ca', ca);
  const r = await tool(args, `get via ${socks || 'none'}`);
  return { MBps: r.bytesPerSec / 1e6, cpu: r.cpuSeconds / r.seconds };
}

async function curlGet(url, { socks, ca } = {}) {
  const args = ['-sS', '-o', '/dev/null', '-w', '%{speed_download}', '--max-time', '170'];
  if (socks) args.push('--socks5', `127.0.0.1:${socks}`);
  if (ca) args.push('--cacert', ca);
  args.push(url);
  return Number(await run('curl', args, `curl ${url}`)) / 1e6;
}

// Runs every config once per repetition, the configs interleaved, so drift of
// the machine hits them alike.

// One bulk download by the bench's client and, when there is curl, by curl.
async function bulkSample(env, addr, { socks, tls, ca } = {}) {
  const g = await bulkGet(addr, { socks, tls, ca });
  const url = `${tls ? 'https' : 'http'}://${addr}/big`;
  const curl = env.have.curl ? await curlGet(url, { socks, ca }) : NaN;
  return { ...g, curl };
}

// A table row per config from the repetitions' bulk samples.
function bulkRows(configs, samples) {
  return configs.map((c) => {
    const s = samples.get(c.name);
    return {
      name: c.name,
      MBps: stat(s.map((x) => x.MBps)),
      clientCpu: stat(s.map((x) => x.cpu)),
      curlMBps: stat(s.map((x) => x.curl)),
    };
  });
}

module.exports = { startOurs, startMicrosocks, startDante, startNginx, startGateway, startStunnel, gatewayStats, bulkGet, curlGet, bulkSample, bulkRows };
