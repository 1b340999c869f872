'use strict';
// B7 of the bench (see run.js for what it measures).

const { B6_SPARES } = require('./lib/config.js');
const { stop, idleUsage } = require('./lib/processes.js');
const { startOurs, startGateway, startStunnel } = require('./lib/peers.js');

async function benchB7(env) {
  const echo = `127.0.0.1:${env.holdEchoPort}`;
  const gw = await startGateway(env.dir, ['tls', 'stop_tls', `direct:${echo}`], 'b7-gateway', ['--tickets', '2']);
  try {
    const gwCfg = (i) => ({ gateways: [{ name: 'bench', address: `127.0.0.1:${gw.ports[i]}` }], caCert: env.caPem });
    const viaSocks = (srv) => ({ ...srv, holdArgs: ['--socks', `127.0.0.1:${srv.port}`, '--target', echo] });
    const spares = (i) => ({ ...gwCfg(i), spareTunnels: B6_SPARES });
    const makers = [
      { name: 'this proxy, TLS tunnel', make: async () => viaSocks(await startOurs(gwCfg(0), 'b7-tls')) },
      { name: 'this proxy, "stop_tls" tunnel', make: async () => viaSocks(await startOurs(gwCfg(1), 'b7-stoptls')) },
      { name: `this proxy, TLS tunnel, spareTunnels ${B6_SPARES}`, make: async () => viaSocks(await startOurs(spares(0), 'b7-tls-spares')) },
      { name: `this proxy, "stop_tls" tunnel, spareTunnels ${B6_SPARES}`, make: async () => viaSocks(await startOurs(spares(1), 'b7-stoptls-spares')) },
    ];
    if (env.have.stunnel4) {
      makers.push({
        name: 'stunnel4',
        make: async () => {
          const st = await startStunnel(env.have.stunnel4, env.dir, `127.0.0.1:${gw.ports[2]}`, false);
          return { ...st, holdArgs: ['--target', `127.0.0.1:${st.port}`] };
        },
      });
    }
    return await idleUsage(makers);
  } finally {
    await stop(gw.child);
  }
}

module.exports = { benchB7 };
