'use strict';
// Loads the native addon and re-exports its three classes, with the error
// codes as named constants. The addon is the one built from source in this
// package (build/), else the prebuilt one for this platform; GW_ADDON_PATH
// picks another.
const events = require('node:events');
const fs = require('node:fs');
const path = require('node:path');

function addonPath() {
  if (process.env.GW_ADDON_PATH) return process.env.GW_ADDON_PATH;
  const built = path.join(__dirname, 'build', 'jsbind.node');
  if (fs.existsSync(built)) return built;
  const prebuilt = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'jsbind.node');
  if (fs.existsSync(prebuilt)) return prebuilt;
  throw new Error(`gateway-client: no native addon for ${process.platform}-${process.arch}; `
    + 'build it with `npm rebuild gateway-client --build-from-source`');
}

const addon = require(addonPath());

// `await using client = new GatewayClient(...)` closes the client at the end
// of its block, where the runtime knows the symbol.
if (typeof Symbol.asyncDispose === 'symbol' && !(Symbol.asyncDispose in addon.GatewayClient.prototype)) {
  Object.defineProperty(addon.GatewayClient.prototype, Symbol.asyncDispose, {
    value: function asyncDispose() { return this.close(); },
    writable: true,
    configurable: true,
  });
}

// Calls that share one AbortSignal share one 'abort' listener on it, which
// hands the event to each call still under way; a call that settles leaves
// the set, and the last one removes the listener. Listening once per call
// would make Node warn (MaxListenersExceededWarning) past ten calls at once.
// events.addAbortListener, where there is one, listens as Node's own APIs
// do: an earlier listener's stopImmediatePropagation() cannot stop it.
const abortSets = new WeakMap();
function listenAbort(signal, onAbort) {
  let set = abortSets.get(signal);
  if (!set) {
    const calls = new Set();
    const fire = () => {
      abortSets.delete(signal);
      for (const f of [...calls]) f();
    };
    let stop;
    if (typeof events.addAbortListener === 'function' && typeof Symbol.dispose === 'symbol') {
      const listening = events.addAbortListener(signal, fire);
      stop = () => listening[Symbol.dispose]();
    } else {
      signal.addEventListener('abort', fire, { once: true });
      stop = () => signal.removeEventListener('abort', fire);
    }
    set = { calls, stop };
    abortSets.set(signal, set);
  }
  const { calls } = set;
  calls.add(onAbort);
  return () => {
    calls.delete(onAbort);
    if (calls.size === 0 && abortSets.get(signal) === set) {
      abortSets.delete(signal);
      set.stop();
    }
  };
}
if (typeof addon.setAbortListener === 'function') addon.setAbortListener(listenAbort);

// The `code` of a GatewayClientError, by name; docs/api.md says when each
// one occurs. A copy of internal/gwclient/codes.def, which defines them.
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
  CALL_CANCELLED: 121,
});

module.exports = {
  GatewayClient: addon.GatewayClient,
  GatewayClientError: addon.GatewayClientError,
  RadiusLoginState: addon.RadiusLoginState,
  codes,
};
