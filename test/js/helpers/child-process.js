'use strict';
// Shared by the tests that run a scenario in a child process of its own,
// and by those children.

const fs = require('node:fs');
const { spawn } = require('node:child_process');

// Runs `command ...args` with a deadline (SIGKILL once it passes) and
// resolves with its exit code and signal, its standard error, and the last
// line of its standard output read as JSON (null when it is not).
function runCommand(command, args = [], { deadlineMs = 90000, env = {} } = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), deadlineMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      let result = null;
      try {
        result = JSON.parse(out.trim().split('\n').pop());
      } catch {}
      resolve({ code, signal, result, stderr: err });
    });
  });
}

// A long-running `command ...args` that a test talks to while it runs: its
// standard output lines as they come, `waitFor(re, ms)` resolving with the
// match of the first line matching `re`, `stop(signal)` and `exited`
// (resolving as runCommand does, without `result`). SIGKILL once the
// deadline passes, as with runCommand.
function startCommand(command, args = [], { deadlineMs = 90000, env = {} } = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '', lines: [] };
  const waiters = new Set();
  const wake = () => { for (const w of [...waiters]) w(); };
  child.stdout.on('data', (d) => {
    run.stdout += d;
    run.lines = run.stdout.split('\n').slice(0, -1);
    wake();
  });
  child.stderr.on('data', (d) => { run.stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), deadlineMs);
  run.exited = new Promise((resolve) => child.on('close', (code, signal) => {
    clearTimeout(timer);
    wake();
    resolve({ code, signal, stdout: run.stdout, stderr: run.stderr });
  }));
  let ended = false;
  run.exited.then(() => { ended = true; });
  run.waitFor = (re, ms = 15000) => new Promise((resolve, reject) => {
    const check = () => {
      const line = run.lines.find((l) => re.test(l));
      if (line !== undefined) finish(null, re.exec(line));
      else if (ended || child.exitCode !== null || child.signalCode !== null) {
        finish(new Error(`exited before a line ${re}:\n${run.stdout}\nstderr:\n${run.stderr}`));
      }
    };
    const t = setTimeout(() => finish(new Error(`no line ${re} in:\n${run.stdout}\nstderr:\n${run.stderr}`)), ms);
    function finish(err, m) {
      clearTimeout(t);
      waiters.delete(check);
      if (err) reject(err); else resolve(m);
    }
    waiters.add(check);
    check();
  });
  run.stop = (signal = 'SIGTERM') => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    return run.exited;
  };
  return run;
}

// runCommand for `node file ...args`.
const runScript = (file, args = [], opts = {}) => runCommand(process.execPath, [file, ...args], opts);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// This process's threads and descriptors.
const counts = () => ({
  threads: fs.readdirSync('/proc/self/task').length,
  fds: fs.readdirSync('/proc/self/fd').length,
});

// Threads and descriptors come back to `base`, within `ms`. The engine's log
// writer is one thread for the whole process, started by the first line
// logged and kept until exit: one thread over the base is allowed for it.
async function backToIdle(base, ms = 10000) {
  const end = Date.now() + ms;
  let now = counts();
  while ((now.threads > base.threads + 1 || now.fds > base.fds) && Date.now() < end) {
    await sleep(50);
    now = counts();
  }
  return { base, now, idle: now.threads <= base.threads + 1 && now.fds <= base.fds };
}

module.exports = { runCommand, runScript, startCommand, sleep, counts, backToIdle };
