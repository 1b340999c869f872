'use strict';
// The client's numbers in the Prometheus text exposition format (version
// 0.0.4): counters end in _total, sizes are in bytes and times in seconds,
// and every family has its HELP and TYPE lines before its samples.

const CONTENT_TYPE = 'text/plain; version=0.0.4; charset=utf-8';

function labelValue(v) {
  return String(v).replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/"/g, '\\"');
}

function labels(obj) {
  const parts = Object.entries(obj).map(([k, v]) => `${k}="${labelValue(v)}"`);
  return parts.length ? `{${parts.join(',')}}` : '';
}

class Exposition {
  constructor() {
    this.lines = [];
  }

  // samples: [[labels object, number], ...]; a family without samples is
  // left out whole.
  family(name, type, help, samples) {
    if (samples.length === 0) return;
    this.lines.push(`# HELP ${name} ${help}`, `# TYPE ${name} ${type}`);
    for (const [l, v] of samples) this.lines.push(`${name}${labels(l)} ${Number.isFinite(v) ? v : 'NaN'}`);
  }

  text() {
    return `${this.lines.join('\n')}\n`;
  }
}

// stats: getProxyStats() (null while no proxy runs); status: getStatus();
// selections, switches: counts of reported selections; locked: the gateway
// pinned through this server or the command line, else null.
function render({ stats, status, selections, switches, locked }) {
  const e = new Exposition();
  const gateways = stats ? Object.entries(stats.gateways).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)) : [];
  const tunnel = gateways.reduce((acc, [, g]) => ({
    up: acc.up + g.bytesUp, down: acc.down + g.bytesDown, n: acc.n + g.tunnels,
  }), { up: 0, down: 0, n: 0 });

  e.family('gwclient_proxy_bytes_total', 'counter',
    'Payload bytes relayed by the proxy since it started, by route and direction (up: client to destination).',
    stats ? [
      [{ route: 'direct', direction: 'up' }, stats.direct.bytesUp],
      [{ route: 'direct', direction: 'down' }, stats.direct.bytesDown],
      [{ route: 'tunnel', direction: 'up' }, tunnel.up],
      [{ route: 'tunnel', direction: 'down' }, tunnel.down],
    ] : []);
  e.family('gwclient_proxy_connections_total', 'counter',
    'Connections relayed since the proxy started, by route.',
    stats ? [[{ route: 'direct' }, stats.direct.connections], [{ route: 'tunnel' }, tunnel.n]] : []);
  e.family('gwclient_proxy_refused_total', 'counter',
    'Requests answered with a refusal or a failure: blocked, to the proxy itself, no route, dial failed.',
    stats ? [[{}, stats.refused]] : []);
  e.family('gwclient_proxy_active_connections', 'gauge', 'Connections relayed now.',
    stats ? [[{}, stats.active]] : []);
  e.family('gwclient_proxy_up', 'gauge', '1 while the proxy runs.', [[{}, status.proxyRunning ? 1 : 0]]);

  e.family('gwclient_gateway_bytes_total', 'counter',
    'Payload bytes relayed through each gateway since the proxy started, by direction.',
    gateways.flatMap(([name, g]) => [[{ gateway: name, direction: 'up' }, g.bytesUp],
      [{ gateway: name, direction: 'down' }, g.bytesDown]]));
  e.family('gwclient_gateway_tunnels_total', 'counter', 'Tunnels opened through each gateway.',
    gateways.map(([name, g]) => [{ gateway: name }, g.tunnels]));
  e.family('gwclient_gateway_tunnel_failures_total', 'counter', 'Tunnels of each gateway that failed to open.',
    gateways.map(([name, g]) => [{ gateway: name }, g.failed]));

  const statuses = (status.gatewaysStatus || []).slice().sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  e.family('gwclient_gateway_available', 'gauge', '1 when the gateway answered the last selection\'s ping.',
    statuses.map((s) => [{ gateway: s.name }, s.connectionStatus === 'ok' ? 1 : 0]));
  e.family('gwclient_gateway_ping_seconds', 'gauge', 'The last ping time of each gateway that answered.',
    statuses.filter((s) => s.connectionStatus === 'ok').map((s) => [{ gateway: s.name }, s.pingMs / 1000]));
  const inUse = locked || status.activeGatewayName;
  e.family('gwclient_gateway_in_use', 'gauge', '1 for the gateway that new tunnels go through.',
    statuses.map((s) => [{ gateway: s.name }, s.name === inUse ? 1 : 0]));
  e.family('gwclient_gateway_locked', 'gauge', '1 for the gateway pinned by a lock.',
    statuses.map((s) => [{ gateway: s.name }, s.name === locked ? 1 : 0]));

  e.family('gwclient_selections_total', 'counter', 'Periodic gateway selections since the control server started.',
    [[{}, selections]]);
  e.family('gwclient_gateway_switches_total', 'counter',
    'Selections that changed the gateway in use, since the control server started.', [[{}, switches]]);
  return e.text();
}

module.exports = { render, CONTENT_TYPE };
