'use strict';
// What the control server remembers between requests: each gateway's last
// pings, taken from the selections the client reports (the engine keeps
// only the last one), and the traffic of the last seconds, sampled from the
// proxy's counters while someone watches it.

const PING_SAMPLES = 300;
const TRAFFIC_SAMPLES = 300;

// A ring of at most `size` values, oldest first when read.
class Ring {
  constructor(size) {
    this.size = size;
    this.items = [];
  }

  push(item) {
    this.items.push(item);
    if (this.items.length > this.size) this.items.splice(0, this.items.length - this.size);
  }

  list() {
    return this.items.slice();
  }
}

// One sample per gateway per selection: { t: ms since the epoch, ms: the
// ping, or -1 when the gateway did not answer }.
class PingHistory {
  constructor(size = PING_SAMPLES) {
    this.size = size;
    this.byName = new Map();
    this.selections = 0;
    this.switches = 0;
  }

  // Records the statuses of one selection; `t` is when it was reported.
  add(statuses, t = Date.now()) {
    for (const s of statuses || []) {
      let ring = this.byName.get(s.name);
      if (!ring) {
        ring = new Ring(this.size);
        this.byName.set(s.name, ring);
      }
      ring.push({ t, ms: s.connectionStatus === 'ok' ? s.pingMs : -1 });
    }
  }

  // A periodic selection, as onReselect reports it.
  addSelection(event, t = Date.now()) {
    this.selections += 1;
    if (event.from !== event.to) this.switches += 1;
    this.add(event.gatewaysStatus, t);
  }

  samples(name) {
    const ring = this.byName.get(name);
    return ring ? ring.list() : [];
  }
}

// Bytes per second, up and down, straight out and per gateway, from the
// differences of two readings of getProxyStats() a second apart.
class TrafficSampler {
  // read(): the stats or null; onSample(sample) after each reading.
  constructor(read, onSample, { intervalMs = 1000, size = TRAFFIC_SAMPLES } = {}) {
    this.read = read;
    this.onSample = onSample;
    this.intervalMs = intervalMs;
    this.samples = new Ring(size);
    this.timer = null;
    this.last = null;
  }

  start() {
    if (this.timer) return;
    this.last = this.read();
    this.timer = setInterval(() => this.tick(), this.intervalMs);
    // Watching the traffic never keeps the process alive.
    this.timer.unref();
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
    this.last = null;
  }

  tick() {
    const now = this.read();
    const sample = { t: Date.now(), up: 0, down: 0, direct: { up: 0, down: 0 }, gateways: {} };
    const before = this.last;
    this.last = now;
    if (now) {
      // A restarted proxy counts from zero: its first second counts from there.
      const base = before && before.bytesUp <= now.bytesUp && before.bytesDown <= now.bytesDown ? before : null;
      const diff = (a, b) => Math.max(0, a - (b || 0));
      sample.up = diff(now.bytesUp, base && base.bytesUp);
      sample.down = diff(now.bytesDown, base && base.bytesDown);
      sample.direct = {
        up: diff(now.direct.bytesUp, base && base.direct.bytesUp),
        down: diff(now.direct.bytesDown, base && base.direct.bytesDown),
      };
      for (const [name, g] of Object.entries(now.gateways)) {
        const b = base && base.gateways[name];
        sample.gateways[name] = { up: diff(g.bytesUp, b && b.bytesUp), down: diff(g.bytesDown, b && b.bytesDown) };
      }
    }
    this.samples.push(sample);
    this.onSample(sample);
  }

  list() {
    return this.samples.list();
  }
}

module.exports = { PingHistory, TrafficSampler, Ring, PING_SAMPLES };
