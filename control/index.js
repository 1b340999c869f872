'use strict';
// The control server for apps that embed a GatewayClient:
//   const control = await require('gateway-client/control').serve(client, { port: 0 });
// and feed it the client's events (onReselect, onLog) with control.reselect
// and control.log. See index.d.ts beside this file.

const { ControlServer } = require('./server');

// Resolves with a listening ControlServer; rejects when the address cannot be
// listened on. Throws a TypeError for bad options, and an Error for an
// address other than loopback without a secret.
function serve(client, options = {}) {
  let server;
  try {
    server = new ControlServer(client, options);
  } catch (err) {
    return Promise.reject(err);
  }
  return server.listen();
}

module.exports = { serve, ControlServer };
