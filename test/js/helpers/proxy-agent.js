'use strict';
// Runs gateway clients of the addon in a child node process (see
// proxy-agent-child.js for the commands) so that a test can watch that
// process from outside: its threads, descriptors and memory through /proc,
// its standard error, and how it exits.
//
//   const agent = await ProxyAgent.start();
//   await agent.call({ cmd: 'new', name: 'c', logLevel: 0 });
//   const { port } = await agent.call({ cmd: 'startProxy', client: 'c' });
//   agent.counts()                           // { threads, fds, rssKiB, anonKiB }
//   await agent.waitStderr(/proxyconn: /)    // the log so far matches
//   await agent.exit({ code: 0 })            // { code, signal, timedOut }

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..', '..');
const CHILD = path.join(__dirname, 'proxy-agent-child.js');

// Threads, open descriptors and resident memory of a live process.
function procCounts(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
  return {
    threads: fs.readdirSync(`/proc/${pid}/task`).length,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    rssKiB: field('VmRSS'),
    // What the process allocated, without the pages of its executable and
    // libraries, which fill in as more of their code runs.
    anonKiB: field('RssAnon'),
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class ProxyAgent {
  // Spawns the child; `deadlineMs` kills it (SIGKILL) if it is still alive then.
  // `prefix` runs it under a command that execs it (e.g. prlimit, same pid);
  // with `readStderr` false its standard error is a pipe nobody reads until
  // readStderr() is called.
  static async start({ args = [], env = {}, deadlineMs = 120000, prefix = [], readStderr = true } = {}) {
    const a = new ProxyAgent(args, env, deadlineMs, prefix, readStderr);
    await a.call({ cmd: 'ping' }); // the child is up and the addon loaded
    return a;
  }

  constructor(args, env, deadlineMs, prefix = [], readStderr = true) {
    const argv = [...prefix, process.execPath, ...args, CHILD];
    this.child = spawn(argv[0], argv.slice(1), {
      cwd: ROOT,
      env: { ...process.env, GW_INDEX: path.join(ROOT, 'index.js'), ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    this.stderr = '';
    this.events = [];
    this.pending = new Map();
    this.nextId = 1;
    this.timedOut = false;
    let buf = '';
    this.child.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        this.onLine(line);
      }
    });
    if (readStderr) this.readStderr();
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        clearTimeout(this.timer);
        for (const p of this.pending.values()) p.reject(new Error(`agent exited (${code}, ${signal})\n${this.stderr}`));
        this.pending.clear();
        resolve({ code, signal, timedOut: this.timedOut });
      });
    });
    this.timer = setTimeout(() => {
      this.timedOut = true;
      this.child.kill('SIGKILL');
    }, deadlineMs);
  }

  onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.stderr += `[agent stdout] ${line}\n`;
      return;
    }
    if (msg.event) {
      this.events.push(msg);
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    clearTimeout(p.timer);
    if (msg.ok) p.resolve(msg);
    else p.reject(Object.assign(new Error(msg.error.message), msg.error));
  }

  // Sends one command and resolves with its reply; rejects with the child's
  // error, or when no reply comes within `timeoutMs`.
  call(cmd, timeoutMs = 30000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no reply to ${JSON.stringify(cmd).slice(0, 200)} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.child.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
    });
  }

  counts() {
    return procCounts(this.pid);
  }

  // Starts collecting standard error into `this.stderr`.
  readStderr() {
    if (this.readingStderr) return;
    this.readingStderr = true;
    this.child.stderr.on('data', (d) => { this.stderr += d; });
  }

  // Waits until `pred(counts)` holds, polling; resolves with the last counts
  // and whether it held.
  async waitCounts(pred, timeoutMs = 5000) {
    const end = Date.now() + timeoutMs;
    let c = this.counts();
    while (!pred(c) && Date.now() < end) {
      await sleep(25);
      c = this.counts();
    }
    return { counts: c, ok: pred(c) };
  }

  // The counts once threads and descriptors have stopped changing (the same
  // for `quietMs`), or after `timeoutMs` with the lowest seen. The engine
  // keeps a finished connection thread parked for up to a second in case
  // more work comes, so quiet means longer than that.
  async settledCounts(quietMs = 1500, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    let last = this.counts();
    let since = Date.now();
    let low = last;
    while (Date.now() < end && Date.now() - since < quietMs) {
      await sleep(50);
      const c = this.counts();
      if (c.threads !== last.threads || c.fds !== last.fds) since = Date.now();
      if (c.threads + c.fds < low.threads + low.fds) low = c;
      last = c;
    }
    return Date.now() - since >= quietMs ? last : low;
  }

  // Resolves once the standard error so far matches `re`; rejects after `timeoutMs`.
  async waitStderr(re, timeoutMs = 5000) {
    const end = Date.now() + timeoutMs;
    while (!re.test(this.stderr)) {
      if (Date.now() > end) throw new Error(`stderr never matched ${re}:\n${this.stderr}`);
      await sleep(20);
    }
  }

  // Resolves with the first event from index `from` on that satisfies `pred`.
  async waitEvent(pred, timeoutMs = 5000, from = 0) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const ev = this.events.slice(from).find(pred);
      if (ev) return ev;
      if (Date.now() > end) throw new Error(`no such event within ${timeoutMs} ms: ${JSON.stringify(this.events.slice(-5))}`);
      await sleep(20);
    }
  }

  // Asks the child to exit (process.exit with `code`) and resolves with how it ended.
  async exit({ code = 0 } = {}) {
    this.child.stdin.write(JSON.stringify({ cmd: 'exit', code }) + '\n');
    return this.exited;
  }

  // Lets go of stdin so the child ends on its own once nothing else holds it.
  async release() {
    await this.call({ cmd: 'release' });
    this.child.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    return this.exited;
  }
}

module.exports = { ProxyAgent, procCounts };
