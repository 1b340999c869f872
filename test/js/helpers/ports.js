'use strict';
// A port the system has just given out on `host` and taken back: free for a
// listen that follows at once (another process may still take it first).
const net = require('node:net');

function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

module.exports = { freePort };
