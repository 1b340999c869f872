'use strict';
// A proxy auto-config file made from the proxy's bypass and block lists, so
// that a browser sends straight out what the proxy would send straight out
// anyway and skips the detour. The patterns keep the proxy's meaning: names
// match names (never resolved: no DNS query on the PAC's account), addresses
// and networks match address literals. A PAC cannot refuse a destination, so
// a blocked one goes to the proxy, which refuses it; block wins over bypass
// as it does in the proxy.

// The script below runs inside the browser's PAC engine: plain ES5, no
// helper of the engine's used (isInNet would resolve names).
const MATCHER = String.raw`
function gwNorm(h) {
  h = String(h).toLowerCase();
  if (h.charAt(0) === "[" && h.charAt(h.length - 1) === "]") h = h.substring(1, h.length - 1);
  if (h.length > 1 && h.charAt(h.length - 1) === ".") h = h.substring(0, h.length - 1);
  return h;
}
function gwV4(h) {
  var p = h.split(".");
  if (p.length !== 4) return null;
  var bits = [];
  for (var i = 0; i < 4; i++) {
    if (!/^[0-9]{1,3}$/.test(p[i]) || Number(p[i]) > 255) return null;
    for (var b = 7; b >= 0; b--) bits.push((Number(p[i]) >> b) & 1);
  }
  return bits;
}
function gwV6(h) {
  if (h.indexOf(":") < 0) return null;
  var pct = h.indexOf("%");
  if (pct >= 0) h = h.substring(0, pct);
  var tail = [];
  var last = h.lastIndexOf(":");
  var v4 = gwV4(h.substring(last + 1));
  if (v4) {
    h = h.substring(0, last + 1) + "0:0";
    tail = v4;
  }
  var halves = h.split("::");
  if (halves.length > 2) return null;
  var head = halves[0] === "" ? [] : halves[0].split(":");
  var rest = halves.length === 2 ? (halves[1] === "" ? [] : halves[1].split(":")) : [];
  var fill = 8 - head.length - rest.length;
  if (halves.length === 1 ? fill !== 0 : fill < 1) return null;
  var groups = head;
  for (var f = 0; f < fill; f++) groups = groups.concat(["0"]);
  groups = groups.concat(rest);
  var bits = [];
  for (var i = 0; i < 8; i++) {
    if (!/^[0-9a-f]{1,4}$/.test(groups[i])) return null;
    var n = parseInt(groups[i], 16);
    for (var b = 15; b >= 0; b--) bits.push((n >> b) & 1);
  }
  if (tail.length) bits = bits.slice(0, 96).concat(tail);
  return bits;
}
function gwMatch(h, rules) {
  var a = gwV4(h) || gwV6(h);
  for (var i = 0; i < rules.length; i++) {
    var r = rules[i];
    if (r.net) {
      if (!a || a.length !== r.net.length) continue;
      var same = true;
      for (var k = 0; k < r.len; k++) if (a[k] !== r.net[k]) { same = false; break; }
      if (same) return true;
    } else if (!a) {
      if (r.exact !== undefined && h === r.exact) return true;
      if (r.below !== undefined && h.length > r.below.length + 1
          && h.substring(h.length - r.below.length - 1) === "." + r.below) return true;
      if (r.self !== undefined && (h === r.self || (h.length > r.self.length + 1
          && h.substring(h.length - r.self.length - 1) === "." + r.self))) return true;
    }
  }
  return false;
}
`;

function v4Bits(text) {
  const p = text.split('.');
  if (p.length !== 4 || p.some((x) => !/^\d{1,3}$/.test(x) || Number(x) > 255)) return null;
  return p.flatMap((x) => Array.from({ length: 8 }, (_, b) => (Number(x) >> (7 - b)) & 1));
}

function v6Bits(text) {
  // The same reading as the script's, in Node, where URL parses for us.
  let u;
  try {
    u = new URL(`http://[${text}]/`);
  } catch {
    return null;
  }
  const h = u.hostname.slice(1, -1);
  const halves = h.split('::');
  const head = halves[0] === '' ? [] : halves[0].split(':');
  const rest = halves.length === 2 && halves[1] !== '' ? halves[1].split(':') : [];
  const groups = [...head, ...Array(8 - head.length - rest.length).fill('0'), ...rest];
  return groups.flatMap((g) => Array.from({ length: 16 }, (_, b) => (parseInt(g, 16) >> (15 - b)) & 1));
}

// One pattern of the proxy's lists as the script's rule; null when the
// script cannot express it (the proxy then decides alone).
function rule(pattern) {
  const p = pattern.toLowerCase().replace(/\.$/, '');
  const slash = p.indexOf('/');
  const addr = slash >= 0 ? p.slice(0, slash) : p;
  const bits = v4Bits(addr) || (addr.includes(':') ? v6Bits(addr.replace(/^\[|\]$/g, '')) : null);
  if (bits) {
    const len = slash >= 0 ? Number(p.slice(slash + 1)) : bits.length;
    if (!Number.isInteger(len) || len < 0 || len > bits.length) return null;
    return { net: bits, len };
  }
  if (slash >= 0) return null;
  if (p.startsWith('*.')) return { below: p.slice(2) };
  if (p.startsWith('.')) return { self: p.slice(1) };
  return { exact: p };
}

// proxyHost, proxyPort: where the browser reaches the proxy; http: whether
// the proxy takes HTTP too.
function render({ bypass = [], block = [], proxyHost, proxyPort, http = false }) {
  const host = proxyHost.includes(':') ? `[${proxyHost}]` : proxyHost;
  const via = `SOCKS5 ${host}:${proxyPort}${http ? `; PROXY ${host}:${proxyPort}` : ''}`;
  const list = (patterns) => JSON.stringify(patterns.map(rule).filter(Boolean));
  return `// Proxy auto-config of the local gateway proxy at ${host}:${proxyPort}.
var gwVia = ${JSON.stringify(via)};
var gwBypass = ${list(bypass)};
var gwBlock = ${list(block)};
${MATCHER}
function FindProxyForURL(url, host) {
  var h = gwNorm(host);
  if (gwMatch(h, gwBlock)) return gwVia;
  if (gwMatch(h, gwBypass)) return "DIRECT";
  return gwVia;
}
`;
}

module.exports = { render, CONTENT_TYPE: 'application/x-ns-proxy-autoconfig' };
