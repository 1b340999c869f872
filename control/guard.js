'use strict';
// Who may talk to the control port. Without a secret only this machine may,
// and only under a loopback name, so that a web page whose name an attacker
// points at 127.0.0.1 (DNS rebinding) is turned away; with one, every
// request but the page itself carries it as a bearer token. In both cases a
// request that changes something must come from the dashboard's own origin:
// a page elsewhere cannot make the user's browser lock a gateway or cut
// connections.

const crypto = require('node:crypto');
const net = require('node:net');

function isLoopbackAddress(address) {
  if (typeof address !== 'string') return false;
  const a = address.startsWith('::ffff:') ? address.slice(7) : address;
  if (net.isIPv4(a)) return a.startsWith('127.');
  return a === '::1';
}

// A host that only this machine can reach: a loopback literal or localhost.
function isLoopbackHost(host) {
  const h = String(host).toLowerCase().replace(/\.$/, '');
  return h === 'localhost' || isLoopbackAddress(h);
}

// The name of a Host header without its port: "[::1]:80" -> "::1".
function hostName(header) {
  if (typeof header !== 'string' || header === '') return null;
  const m = /^\[([^\]]+)\](?::\d+)?$/.exec(header) || /^([^:[\]]+)(?::\d+)?$/.exec(header);
  return m ? m[1] : null;
}

// Equal length digests, so that neither the secret's bytes nor its length
// show in the time a comparison takes.
function digest(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest();
}

const SAFE_METHODS = new Set(['GET', 'HEAD']);

class Guard {
  // secret: the bearer token, or undefined for a loopback-only port.
  constructor(secret) {
    this.secretDigest = secret === undefined ? null : digest(secret);
  }

  tokenMatches(req) {
    const auth = req.headers.authorization;
    const m = typeof auth === 'string' ? /^Bearer ([^\s]+)\s*$/i.exec(auth) : null;
    if (!m) return false;
    return crypto.timingSafeEqual(digest(m[1]), this.secretDigest);
  }

  // Returns null when the request may go on, else [status, message]; the
  // message never quotes what the client sent as a token.
  check(req, { open }) {
    if (this.secretDigest === null) {
      if (!isLoopbackAddress(req.socket.remoteAddress)) return [403, 'only loopback clients are served'];
      const name = hostName(req.headers.host);
      if (name === null || !isLoopbackHost(name)) return [403, 'the Host header must name a loopback address or localhost'];
    }
    if (!SAFE_METHODS.has(req.method)) {
      const site = req.headers['sec-fetch-site'];
      if (site !== undefined && site !== 'same-origin' && site !== 'none') return [403, 'cross-origin requests may not change anything'];
      const origin = req.headers.origin;
      if (origin !== undefined && !sameOrigin(origin, req.headers.host)) {
        return [403, 'cross-origin requests may not change anything'];
      }
    }
    if (this.secretDigest !== null && !open && !this.tokenMatches(req)) {
      return [401, 'a bearer token is required (Authorization: Bearer SECRET)'];
    }
    return null;
  }
}

function sameOrigin(origin, host) {
  try {
    const u = new URL(origin);
    return u.protocol === 'http:' && typeof host === 'string' && u.host === host.toLowerCase();
  } catch {
    return false;
  }
}

module.exports = { Guard, isLoopbackAddress, isLoopbackHost };
