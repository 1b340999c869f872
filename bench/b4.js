'use strict';
// B4 of the bench (see run.js for what it measures).

const { idleUsage } = require('./lib/processes.js');
const { startOurs, startMicrosocks, startDante } = require('./lib/peers.js');

async function benchB4(env) {
  const echo = `127.0.0.1:${env.holdEchoPort}`;
  const viaSocks = (srv) => ({ ...srv, holdArgs: ['--socks', `127.0.0.1:${srv.port}`, '--target', echo] });
  const makers = [{ name: 'this proxy', make: async () => viaSocks(await startOurs({}, 'b4-ours')) }];
  if (env.have.microsocks) makers.push({ name: 'microsocks', make: async () => viaSocks(await startMicrosocks(env.have.microsocks)) });
  if (env.have.danted) makers.push({ name: 'dante', make: async () => viaSocks(await startDante(env.have.danted, env.dir)) });
  return idleUsage(makers);
}

module.exports = { benchB4 };
