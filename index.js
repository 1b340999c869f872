'use strict';
// Loads the native addon and re-exports its three classes, with the error
// codes as named constants.
const path = require('node:path');

const addonPath = process.env.GW_ADDON_PATH || path.join(__dirname, 'build', 'jsbind.node');
const addon = require(addonPath);

// The `code` of a GatewayClientError, by name; docs/api.md says when each
// one occurs.
const codes = Object.freeze({
  INVALID_HANDLE: 1,
  RADIUS_UNEXPECTED_RESULT: 20,
  FAILED: 99,
  BAD_ARGS: 101,
  PROXY_RUNNING: 106,
  PROXY_LISTEN: 107,
  GATEWAY_NOT_CONNECTED: 109,
  GATEWAY_CONNECTED: 110,
  INVALID_CERTS: 111,
  RADIUS_LOGIN: 120,
});

module.exports = {
  GatewayClient: addon.GatewayClient,
  GatewayClientError: addon.GatewayClientError,
  RadiusLoginState: addon.RadiusLoginState,
  codes,
};
