'use strict';
// Text output of gwclient: the gateway table, the reselection line and the
// status block. Pure functions over the addon's result objects.

function quoted(v) {
  return /^[^\s"=]+$/.test(v) ? v : JSON.stringify(v);
}

function radiusText(info) {
  if (!info) return '-';
  const parts = [
    ['user', info.labelUser],
    ['password', info.labelPass],
    ['realm-prefix', info.realmPrefix],
    ['realm-suffix', info.realmSuffix],
  ].filter(([, v]) => v).map(([k, v]) => `${k}=${quoted(v)}`);
  return parts.length ? parts.join(' ') : 'login';
}

function pingText(s) {
  return s.connectionStatus === 'ok' && s.pingMs >= 0 ? String(s.pingMs) : '-';
}

// The engine reports statuses in no particular order; show them in the order
// the user configured them, anything unknown after.
function ordered(statuses, gateways) {
  const rank = new Map(gateways.map((g, i) => [g.name || `gateway://${g.address}`, i]));
  const at = (s) => (rank.has(s.name) ? rank.get(s.name) : gateways.length);
  return [...statuses].sort((a, b) => at(a) - at(b) || a.name.localeCompare(b.name));
}

// One line per gateway under a header, columns padded to the widest cell;
// REASON says why a gateway did not answer.
function gatewayTable(statuses, gateways) {
  const rows = [['NAME', 'ADDRESS', 'STATE', 'PING MS', 'RADIUS', 'REASON']];
  for (const s of ordered(statuses, gateways)) {
    rows.push([s.name, s.address, s.connectionStatus, pingText(s), radiusText(s.radiusInfo), s.reason || '-']);
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  return rows
    .map((r) => r.map((cell, c) => (c === r.length - 1 ? cell : cell.padEnd(widths[c]))).join('  '))
    .join('\n');
}

function nameOrNone(name) {
  return name ? name : '(none)';
}

// "<ISO time> from → to name=ms ...", a failed ping as name=-.
function reselectLine(ev, gateways, now = new Date()) {
  const pings = ordered(ev.gatewaysStatus, gateways).map((s) => `${s.name}=${pingText(s)}`);
  return [now.toISOString(), nameOrNone(ev.from), '→', nameOrNone(ev.to), ...pings].join(' ');
}

// Bytes as people read them: 999 B, 1.2 kB, 40.1 MB (powers of 1000).
function bytesText(n) {
  if (n < 1000) return `${n} B`;
  const units = ['kB', 'MB', 'GB', 'TB', 'PB'];
  let v = n;
  let i = -1;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

// The proxy's counts in one line, or nothing while no proxy runs.
function trafficLine(stats) {
  if (!stats) return null;
  const via = Object.entries(stats.gateways)
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([name, g]) => `${name} ${g.tunnels} tunnels${g.failed ? ` (${g.failed} failed)` : ''}`);
  return `  connections: ${stats.active} active, ${stats.total} since the start, ${stats.refused} refused;`
    + ` up ${bytesText(stats.bytesUp)}, down ${bytesText(stats.bytesDown)};`
    + ` straight out ${stats.direct.connections}${via.length ? `, ${via.join(', ')}` : ''}`;
}

function statusBlock(st, listen, gateways, now = new Date(), stats = null) {
  const proxy = st.proxyRunning ? `proxy on ${listen}` : 'proxy stopped';
  let using;
  if (st.gatewaysStatus === null) using = 'not connected';
  else if (st.directConn) using = 'no gateway in use, connections go straight out';
  else using = `gateway ${st.activeGatewayName} in use`;
  const lines = [`${now.toISOString()} status: ${proxy}, ${using}`];
  const traffic = trafficLine(stats);
  if (traffic) lines.push(traffic);
  if (st.gatewaysStatus && st.gatewaysStatus.length) lines.push(gatewayTable(st.gatewaysStatus, gateways));
  return lines.join('\n');
}

// --json: one JSON object per line, with the addon's own field names.

function gatewayJSON(statuses, gateways) {
  return ordered(statuses, gateways).map((s) => JSON.stringify({ event: 'gateway', ...s }));
}

function reselectJSON(ev, gateways, now = new Date()) {
  return JSON.stringify({
    event: 'reselect', time: now.toISOString(), from: ev.from, to: ev.to,
    gatewaysStatus: ordered(ev.gatewaysStatus, gateways),
  });
}

// `proxyStats` is getProxyStats() (null while no proxy runs) and
// `connections` the live list, appended after the status's own fields.
function statusJSON(st, gateways, now = new Date(), proxyStats = null, connections = []) {
  return JSON.stringify({
    event: 'status', time: now.toISOString(), ...st,
    gatewaysStatus: st.gatewaysStatus && ordered(st.gatewaysStatus, gateways),
    proxyStats, connections,
  });
}

module.exports = {
  gatewayTable, reselectLine, statusBlock, radiusText, gatewayJSON, reselectJSON, statusJSON, bytesText,
};
