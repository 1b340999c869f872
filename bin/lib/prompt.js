'use strict';
// Secret input for gwclient: the RADIUS password and challenge answers.
//
// On a terminal the answer is typed without echo (raw mode, so the terminal
// never shows it) and Ctrl-C aborts. Otherwise standard input is read as lines,
// one line per question; lines that arrive ahead of their question wait in a
// buffer, so a script may write every answer at once.
//
// Nothing typed is ever written anywhere: only the question goes to `output`.

const { StringDecoder } = require('node:string_decoder');

class InputClosedError extends Error {
  constructor() {
    super('standard input ended before the answer');
  }
}

class InterruptedError extends Error {
  constructor() {
    super('interrupted');
  }
}

class SecretPrompter {
  // signal: an AbortSignal; aborting fails the pending question with
  // InterruptedError and leaves the terminal as it was.
  constructor({ input = process.stdin, output = process.stderr, signal } = {}) {
    this.input = input;
    this.output = output;
    this.signal = signal;
    this.tty = !!input.isTTY && typeof input.setRawMode === 'function';
    this.lines = [];
    this.partial = '';
    this.ended = false;
    this.waiting = null; // { resolve, reject } of the pending question
    this.decoder = new StringDecoder('utf8');
    this.onData = null;
    this.onEnd = null;
    this.onIdle = null; // called each time a question has been answered or failed
  }

  // True while a question is open.
  get busy() {
    return this.waiting !== null;
  }

  idle() {
    if (this.onIdle) this.onIdle();
  }

  ask(question) {
    if (this.waiting) return Promise.reject(new Error('one question at a time'));
    if (this.signal && this.signal.aborted) return Promise.reject(new InterruptedError());
    return this.tty ? this.askTerminal(question) : this.askLine(question);
  }

  askTerminal(question) {
    return new Promise((resolve, reject) => {
      this.output.write(question);
      let typed = '';
      const finish = (err) => {
        this.input.removeListener('data', onKeys);
        if (this.signal) this.signal.removeEventListener('abort', onAbort);
        this.input.setRawMode(false);
        this.input.pause();
        this.output.write('\n');
        this.waiting = null;
        this.idle();
        if (err) reject(err);
        else resolve(typed);
      };
      const onAbort = () => finish(new InterruptedError());
      const onKeys = (chunk) => {
        for (const ch of this.decoder.write(chunk)) {
          if (ch === '\r' || ch === '\n') return finish();
          if (ch === '\u0003') return finish(new InterruptedError());
          if (ch === '\u0004') {
            if (typed === '') return finish(new InputClosedError());
            continue;
          }
          if (ch === '\u007f' || ch === '\b') typed = [...typed].slice(0, -1).join('');
          else if (ch === '\u0015') typed = '';
          else if (ch >= ' ') typed += ch;
        }
      };
      this.waiting = { resolve, reject };
      if (this.signal) this.signal.addEventListener('abort', onAbort, { once: true });
      this.input.setRawMode(true);
      this.input.on('data', onKeys);
      this.input.resume();
    });
  }

  askLine(question) {
    // A non-terminal reader is not looking at the question; the line end keeps
    // the diagnostic output line by line.
    this.output.write(`${question}\n`);
    this.attach();
    return new Promise((resolve, reject) => {
      const onAbort = () => settle(new InterruptedError());
      const settle = (err, line) => {
        if (this.signal) this.signal.removeEventListener('abort', onAbort);
        this.waiting = null;
        this.input.pause();
        this.idle();
        if (err) reject(err);
        else resolve(line);
      };
      this.waiting = { resolve: (line) => settle(null, line), reject: settle };
      if (this.signal) this.signal.addEventListener('abort', onAbort, { once: true });
      this.deliver();
      if (this.waiting) this.input.resume();
    });
  }

  attach() {
    if (this.onData) return;
    this.onData = (chunk) => {
      const text = this.partial + this.decoder.write(chunk);
      const parts = text.split('\n');
      this.partial = parts.pop();
      for (const p of parts) this.lines.push(p.replace(/\r$/, ''));
      this.deliver();
    };
    this.onEnd = () => {
      this.ended = true;
      const rest = this.partial + this.decoder.end();
      this.partial = '';
      if (rest !== '') this.lines.push(rest.replace(/\r$/, ''));
      this.deliver();
    };
    this.input.on('data', this.onData);
    this.input.on('end', this.onEnd);
  }

  deliver() {
    if (!this.waiting) return;
    if (this.lines.length) this.waiting.resolve(this.lines.shift());
    else if (this.ended) this.waiting.reject(new InputClosedError());
  }

  // Stops reading: standard input is left paused, buffered lines are dropped.
  close() {
    if (this.onData) {
      this.input.removeListener('data', this.onData);
      this.input.removeListener('end', this.onEnd);
      this.onData = null;
    }
    this.lines = [];
    this.input.pause();
  }
}

// Single keys on a terminal while the proxy runs: 's' prints the status, 'q'
// and Ctrl-C stop. Raw mode keeps the keys from echoing and from needing Enter;
// it also means Ctrl-C arrives here as a key, not as SIGINT. Returns a function
// that restores the terminal.
function watchKeys(input, { onStatus, onQuit }) {
  if (!input.isTTY || typeof input.setRawMode !== 'function') return () => {};
  const onKeys = (chunk) => {
    for (const ch of chunk.toString('utf8')) {
      if (ch === 's' || ch === 'S') onStatus();
      else if (ch === 'q' || ch === 'Q' || ch === '\u0003') onQuit();
    }
  };
  input.setRawMode(true);
  input.on('data', onKeys);
  input.resume();
  return () => {
    input.removeListener('data', onKeys);
    input.setRawMode(false);
    input.pause();
  };
}

module.exports = { SecretPrompter, InputClosedError, InterruptedError, watchKeys };
