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

module.exports = { runCommand, runScript, sleep, counts, backToIdle };
