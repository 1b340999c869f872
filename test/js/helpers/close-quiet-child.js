'use strict';
// A child process for proxy-lines.test.js: a client at log level 4 without
// onLog keeps spare tunnels at the gateway at GW_ADDRESS (CA in GW_CA) and
// closes while CONNECTs are going through it and clients are in their
// handshake. Standard error is left to the addon: the parent checks it is
// empty. Prints one JSON line: { opened }, the CONNECTs that got a reply.

const net = require('node:net');
const socks = require('./socks5.js');
const { GatewayClient } = require(process.env.GW_INDEX);

(async () => {
  const echo = net.createServer((c) => { c.on('error', () => {}); c.pipe(c); });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  const client = new GatewayClient({ logLevel: 4 });
  await client.startProxy({ localHost: '127.0.0.1', localPort: '0', spareTunnels: 8 });
  const port = Number(client.getStatus().proxyAddress.split(':').pop());
  await client.connectGateways({
    gateways: [{ name: 'gw', address: process.env.GW_ADDRESS }], caCert: process.env.GW_CA,
    reselectIntervalMs: 60000, onReselect() {},
  });
  await new Promise((r) => setTimeout(r, 300));
  const socks_ = [];
  let opened = 0;
  const work = Array.from({ length: 40 }, () => socks.connect(port, '127.0.0.1', echo.address().port).then(({ socket }) => {
    opened++;
    socket.on('error', () => {});
    socks_.push(socket);
  }, () => {}));
  for (let i = 0; i < 20; i++) {
    const s = net.connect(port, '127.0.0.1', () => s.write(Buffer.from([5, 1, 0])));
    s.on('error', () => {});
    socks_.push(s);
  }
  await new Promise((r) => setTimeout(r, 5));
  await client.close();
  await Promise.all(work);
  for (const s of socks_) s.destroy();
  await new Promise((r) => setTimeout(r, 1000));
  echo.close();
  process.stdout.write(JSON.stringify({ opened }) + '\n');
})();
