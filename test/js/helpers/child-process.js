'use strict';
// Shared by the tests that run a scenario in a child process of its own,
// and by those children.

const fs = require('node:fs');
const { spawn } = require('node:child_process');

// Starts `command ...args` with a deadline (SIGKILL once it passes); the one
// child-process runner of the tests. Standard output and error are collected
// as text; standard input is closed unless `stdin: 'pipe'` (the caller writes
// to child.stdin) or `input` (written, then ended). `env` is added to
// process.env (or to `baseEnv`). Returns:
// - child: the ChildProcess;
// - done: resolves once it has exited and its streams have closed (or 1 s
//   after the exit, should a grandchild hold them), with its exit code and
//   signal, stdout and stderr, the last line of stdout read as JSON (null when
//   it is not) and whether the deadline killed it;
// - exited: the same Promise as done;
// - output(text): resolves true once stdout holds `text`, false when the
//   child exits first;
// - waitFor(re, ms): resolves with the match of the first complete stdout
//   line matching `re`; rejects when the child exits first or `ms` passes;
// - stop(signal): sends `signal` (SIGTERM) unless it has exited; returns done;
// - stdout, stderr, lines: what came so far, as text.
// `onLine` is called with each complete line of stdout as it comes. With
// `raw`, done gives stdout and stderr as the bytes that came.
function startCommand(command, args = [], {
  deadlineMs = 90000, env = {}, baseEnv = process.env, cwd, stdin = 'ignore', input, onLine, raw = false,
} = {}) {
  const child = spawn(command, args, {
    env: { ...baseEnv, ...env },
    cwd,
    stdio: [input !== undefined ? 'pipe' : stdin, 'pipe', 'pipe'],
  });
  if (input !== undefined) child.stdin.end(input);
  let stdout = '';
  let stderr = '';
  const outChunks = [];
  const errChunks = [];
  let partial = '';
  const waiters = new Set();
  child.stdout.on('data', (d) => {
    outChunks.push(d);
    stdout += d;
    if (onLine) {
      const parts = (partial + d).split('\n');
      partial = parts.pop();
      for (const line of parts) onLine(line);
    }
    for (const w of [...waiters]) w();
  });
  child.stderr.on('data', (d) => {
    errChunks.push(d);
    stderr += d;
  });
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    child.kill('SIGKILL');
  }, deadlineMs);
  const done = new Promise((resolve) => {
    let exit = null;
    let grace = null;
    const finish = () => {
      clearTimeout(timer);
      clearTimeout(grace);
      for (const w of [...waiters]) w();
      const out = Buffer.concat(outChunks);
      const err = Buffer.concat(errChunks);
      let result = null;
      try {
        result = JSON.parse(out.toString().trim().split('\n').pop());
      } catch {}
      resolve({
        ...exit, stdout: raw ? out : out.toString(), stderr: raw ? err : err.toString(), result, timedOut,
      });
    };
    child.on('exit', (code, signal) => {
      exit = { code, signal };
      grace = setTimeout(finish, 1000);
    });
    child.on('close', (code, signal) => {
      exit = exit || { code, signal };
      finish();
    });
  });
  const exited = () => child.exitCode !== null || child.signalCode !== null;
  const output = (text) => new Promise((resolve) => {
    const check = () => {
      if (stdout.includes(text)) resolve(true);
      else if (exited()) resolve(false);
      else return false;
      waiters.delete(check);
      return true;
    };
    if (!check()) waiters.add(check);
  });
  const waitFor = (re, ms = 15000) => new Promise((resolve, reject) => {
    const check = () => {
      const line = stdout.split('\n').slice(0, -1).find((l) => re.test(l));
      if (line !== undefined) finish(null, re.exec(line));
      else if (exited()) finish(new Error(`exited before a line ${re}:\n${stdout}\nstderr:\n${stderr}`));
      else return;
    };
    const t = setTimeout(() => finish(new Error(`no line ${re} in:\n${stdout}\nstderr:\n${stderr}`)), ms);
    function finish(err, m) {
      clearTimeout(t);
      waiters.delete(check);
      if (err) reject(err);
      else resolve(m);
    }
    waiters.add(check);
    check();
  });
  const stop = (signal = 'SIGTERM') => {
    if (!exited()) child.kill(signal);
    return done;
  };
  return {
    child, done, exited: done, output, waitFor, stop,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    get lines() { return stdout.split('\n').slice(0, -1); },
  };
}

// Runs `command ...args` (startCommand's options) and resolves with what
// startCommand's `done` gives: { code, signal, stdout, stderr, result, timedOut }.
const runCommand = (command, args = [], opts = {}) => startCommand(command, args, opts).done;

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

module.exports = { startCommand, runCommand, runScript, sleep, counts, backToIdle };
