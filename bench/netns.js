'use strict';
// Test hosts for the bench's real-link section: network namespaces joined
// by links that delay and drop packets. This kernel has no netem, so the
// links are user-space: one tap device in the client's namespace sits on a
// virtual switch (vde_switch), and each server namespace's tap device is
// plugged into that switch through a wirefilter, which delays (with an
// optional random spread, uniform) and drops frames in both directions.
//
// Every address used here (10.201.0.0/24) lives on these taps only, inside
// namespaces made here; none of it is routed anywhere else. Namespaces are
// named gwb8-*; teardown() ends every process inside them and deletes them,
// and also clears what a run that was killed left behind.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const PREFIX = 'gwb8-';
const TAP = 'gwtap';
const CLIENT = `${PREFIX}c`;
const CLIENT_ADDR = '10.201.0.1';
const hostAddr = (i) => `10.201.0.${10 + i}`;
const mac = (i) => `02:b8:00:00:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}`;

function ip(args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${(r.stderr || r.error?.message || '').trim()}`);
  return r.stdout || '';
}

function ourNamespaces() {
  const r = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' });
  return (r.stdout || '').split('\n').map((l) => l.split(' ')[0]).filter((n) => n.startsWith(PREFIX));
}

// Ends every process inside our namespaces, then deletes them. Synchronous,
// so that it can run in an exit handler.
function teardown() {
  for (const ns of ourNamespaces()) {
    const r = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' });
    for (const pid of (r.stdout || '').split('\n').filter(Boolean)) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {}
    }
    spawnSync('ip', ['netns', 'del', ns]);
  }
}

// Why these links cannot be made here, or null when they can.
function unavailable(which) {
  if (!process.getuid || process.getuid() !== 0) return 'needs root (network namespaces, tap devices)';
  const missing = [['ip', 'iproute2'], ['vde_switch', 'vde-switch'], ['wirefilter', 'vde-wirefilter']].filter(([b]) => !which(b));
  if (missing.length) return `needs ${missing.map(([b, p]) => `${b} (Debian package ${p})`).join(', ')}`;
  return null;
}

function makeNs(ns, index, addr) {
  ip(['netns', 'add', ns]);
  ip(['-n', ns, 'link', 'set', 'lo', 'up']);
  ip(['-n', ns, 'tuntap', 'add', 'dev', TAP, 'mode', 'tap']);
  ip(['-n', ns, 'link', 'set', TAP, 'address', mac(index)]);
  ip(['-n', ns, 'addr', 'add', `${addr}/24`, 'dev', TAP]);
  ip(['-n', ns, 'link', 'set', TAP, 'up']);
}

function detached(ns, command, log) {
  const fd = fs.openSync(log, 'a');
  try {
    const r = spawnSync('ip', ['netns', 'exec', ns, 'setsid', '-f', 'sh', '-c', command], { stdio: ['ignore', fd, fd] });
    if (r.status !== 0) throw new Error(`${command}: failed to start (see ${log})`);
  } finally {
    fs.closeSync(fd);
  }
}

class Links {
  // `dir`: where the switch's socket and the logs go.
  constructor(dir) {
    this.dir = dir;
    this.sock = path.join(dir, 'vde-switch');
    this.hosts = 0;
    teardown();
    makeNs(CLIENT, 1, CLIENT_ADDR);
    // A switch, not a hub: each wirefilter then carries only its own host's
    // frames, so one link's traffic does not load another's filter.
    detached(CLIENT, `exec vde_switch --daemon --tap ${TAP} --sock ${this.sock} </dev/null`, path.join(dir, 'vde-switch.log'));
    for (let i = 0; i < 50 && !fs.existsSync(path.join(this.sock, 'ctl')); i++) spawnSync('sleep', ['0.1']);
    if (!fs.existsSync(path.join(this.sock, 'ctl'))) throw new Error(`vde_switch did not start (see ${dir}/vde-switch.log)`);
  }

  get client() {
    return CLIENT;
  }

  // A server namespace behind a link delayed by `delayMs` each way (plus or
  // minus `spreadMs`, uniform) and losing `lossPct` percent of the frames in
  // each direction. Returns { ns, addr }.
  addHost(delayMs, spreadMs = 0, lossPct = 0) {
    const i = this.hosts++;
    const ns = `${PREFIX}s${i}`;
    const addr = hostAddr(i);
    makeNs(ns, 256 + i, addr);
    // Fixed neighbours: no ARP through the filter, whose loss would stall it.
    ip(['-n', CLIENT, 'neigh', 'replace', addr, 'lladdr', mac(256 + i), 'dev', TAP, 'nud', 'permanent']);
    ip(['-n', ns, 'neigh', 'replace', CLIENT_ADDR, 'lladdr', mac(1), 'dev', TAP, 'nud', 'permanent']);
    const delay = spreadMs ? `${delayMs}+${spreadMs}U` : `${delayMs}`;
    const loss = lossPct ? ` -l ${lossPct}` : '';
    // wirefilter ends at the end of its stdin: `sleep` keeps it open.
    detached(ns, `sleep infinity | exec wirefilter -v ${this.sock}:tap://${TAP} -d ${delay}${loss}`, path.join(this.dir, `wirefilter-${i}.log`));
    return { ns, addr };
  }
}

// argv for running `cmd args` inside namespace `ns` (same process: ip execs it).
const inNs = (ns, cmd, args) => (ns ? ['ip', ['netns', 'exec', ns, cmd, ...args]] : [cmd, args]);

module.exports = { Links, teardown, unavailable, inNs, CLIENT_ADDR };
