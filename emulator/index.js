'use strict';
// gateway-client/emulator: a scriptable gateway for an application's own
// tests, and the helper that makes its test certificates. See
// emulator/index.d.ts and the README's "Testing your app with the emulator".
// The certificates are made with the openssl command line, which must be on
// PATH.

const { GatewayEmulator } = require('../test/emulator/gateway-emulator.js');
const { generateCerts, sharedCerts } = require('../test/emulator/certs.js');

module.exports = { GatewayEmulator, generateCerts, sharedCerts };
