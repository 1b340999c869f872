#!/usr/bin/env node
'use strict';
// Command line front end of the gateway client: `gwclient --help`.

const { main } = require('./lib/main');

// Hidden input and single-key commands put the terminal in raw mode; whatever
// way the process ends, the user's shell must get it back as it was.
process.on('exit', () => {
  if (process.stdin.isTTY && process.stdin.isRaw) process.stdin.setRawMode(false);
});

main(process.argv.slice(2)).then(
  (status) => process.exit(status),
  (err) => {
    process.stderr.write(`gwclient: internal error: ${err && err.stack ? err.stack : err}\n`);
    process.exit(70);
  },
);
