'use strict';
// Text output of gwclient: the gateway table, the reselection line, the
// status block and the engine's log lines. Pure functions over the addon's
// result objects.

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

// What a selection line is there to tell besides the ping times: the gateway
// in use and each gateway's state (answered or not, and the kind of failure
// when not). The reason's text is left out: it may hold an ephemeral local
// port, new on every pass. Two passes with the same key differ by ping times
// (or a failure's wording) only.
function selectionKey(ev) {
  const states = ev.gatewaysStatus
    .map((s) => [s.name, s.connectionStatus, s.failureKind ?? null])
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify([ev.to, states]);
}

// An engine log line as gwclient prints it: the time the engine made it, in
// the same form as the times on standard output, then the tag and message as
// the engine's own logger writes them. The engine hands its untagged lines
// (the proxy's reports of refused logins and failed connects, written at
// every level) over as level 3, the level of its tagged error lines; those
// are only two, told apart by their text, so that every line keeps the text
// it has on standard error without gwclient.
const LOG_TAGS = ['[  DEBUG   ] ', '[   INFO   ] ', '[   WARN   ] ', '[  ERROR!  ] '];
const TAGGED_ERROR = /^(?:SOCKS5 Serve error: |gwselect: )/;

function logLine(level, message, time) {
  const when = time instanceof Date && !Number.isNaN(time.getTime()) ? time : new Date();
  const tagged = level !== 3 || TAGGED_ERROR.test(message);
  const text = `${when.toISOString()} ${tagged ? LOG_TAGS[level] ?? '' : ''}${message}`;
  return text.endsWith('\n') ? text : `${text}\n`;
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

// Every row of one pass carries the time the pass ended.
function gatewayJSON(statuses, gateways, now = new Date()) {
  const time = now.toISOString();
  return ordered(statuses, gateways).map((s) => JSON.stringify({ event: 'gateway', time, ...s }));
}

function listeningJSON(address, now = new Date()) {
  return JSON.stringify({ event: 'listening', time: now.toISOString(), address });
}

// The outcome of a RADIUS login, as the line on standard error tells it: who
// logged in where, and the gateway's explanation of a refusal. The token
// stays out.
function loginJSON(login, gateway, result, now = new Date()) {
  return JSON.stringify({
    event: 'login', time: now.toISOString(), gateway, login, resultType: result.resultType,
    ...(result.message && { message: result.message }),
  });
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
  selectionKey, logLine, listeningJSON, loginJSON,
};
