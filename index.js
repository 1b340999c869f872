'use strict';
// Loads the native addon and re-exports its three classes.
const path = require('node:path');

const addonPath = process.env.GW_ADDON_PATH || path.join(__dirname, 'build', 'jsbind.node');
const addon = require(addonPath);

module.exports = {
  GatewayClient: addon.GatewayClient,
  GatewayClientError: addon.GatewayClientError,
  RadiusLoginState: addon.RadiusLoginState,
};
