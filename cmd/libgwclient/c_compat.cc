// The earlier entry points of the C interface, kept with their behaviour and
// ABI for the callers built against them. Each one says what an option
// record says and hands it to the record-taking function, so that options
// have one way in; the setters change the client's settings that the
// GWProxyOptions_t members of the same names change.
#include "cmd/libgwclient/c_registry.h"
#include "cmd/libgwclient/libgwclient.h"

namespace gw::capi {
namespace {

// The current records that say what the earlier entry points' arguments
// say. Strings and userData are the caller's pointers, not copies.
GWClientOptions_t ClientOptionsOf(GWClient_NewOpts_t opts, int logLevel, GWLogLineCb onLine,
                                  GWLogReleaseCb onRelease, void* userData) {
  GWClientOptions_t o = GWCLIENT_OPTIONS_INIT;
  o.tcpTimeoutSec = opts.tcpTimeoutSec;
  o.udpTimeoutSec = opts.udpTimeoutSec;
  o.logLevel = logLevel;
  o.onLogLine = onLine;
  o.onLogRelease = onRelease;
  o.logUserData = userData;
  return o;
}

GWConnectOptions_t ConnectOptionsOf(const GWClient_ConnectOpts_t& opts,
                                    const GWClient_ConnectMoreOpts_t& more) {
  GWConnectOptions_t o = GWCONNECT_OPTIONS_INIT;
  o.caCert = opts.caCert;
  o.nGateways = opts.nGateways;
  o.gateways = opts.gateways;
  o.pingTimeoutMs = opts.pingTimeoutMs;
  o.reselectIntervalMs = opts.reselectIntervalMs;
  o.pingThresholdMs = opts.pingThresholdMs;
  o.onStateChanged = opts.onStateChanged;
  o.userData = opts.userData;
  o.failover = more.failover;
  return o;
}

// The client's spare tunnels, IPv6 setting, lists and early replies are
// left as they are (the INIT values of those members).
GWProxyOptions_t ProxyOptionsOf(const GWClient_ProxyOpts_t& opts) {
  GWProxyOptions_t o = GWPROXY_OPTIONS_INIT;
  o.localHost = opts.localHost;
  o.localPort = opts.localPort;
  o.username = opts.username;
  o.password = opts.password;
  o.http = opts.http;
  o.allowDirect = opts.allowDirect;
  return o;
}

}  // namespace
}  // namespace gw::capi

using gw::capi::getInstance;
using gw::capi::setGWClient_Error;

extern "C" {

int GWClient_New(GWClient_NewOpts_t opts, int logLevel) {
  return GWClient_NewWithLog(opts, logLevel, nullptr, nullptr, nullptr);
}

int GWClient_NewWithLog(GWClient_NewOpts_t opts, int logLevel, GWLogLineCb onLine,
                        GWLogReleaseCb onRelease, void* userData) {
  GWClientOptions_t o = gw::capi::ClientOptionsOf(opts, logLevel, onLine, onRelease, userData);
  return GWClient_NewWithOptions(&o, nullptr);
}

int GWClient_ConnectGateways(int handle, GWClient_ConnectOpts_t opts, GWClientErr_t** err) {
  return GWClient_ConnectGatewaysOpts(handle, opts, GWClient_ConnectMoreOpts_t{0}, err);
}

int GWClient_ConnectGatewaysOpts(int handle, GWClient_ConnectOpts_t opts,
                                 GWClient_ConnectMoreOpts_t more, GWClientErr_t** err) {
  GWConnectOptions_t o = gw::capi::ConnectOptionsOf(opts, more);
  return GWClient_Connect(handle, &o, err);
}

int GWClient_StartProxy(int handle, const char* localHost, const char* localPort,
                        GWClientErr_t** err) {
  // No credentials, SOCKS5 only, straight out while no gateway is in use.
  GWClient_ProxyOpts_t plain{localHost, localPort, nullptr, nullptr, 0, 1};
  return GWClient_StartProxyOpts(handle, plain, err);
}

int GWClient_StartProxyOpts(int handle, GWClient_ProxyOpts_t opts, GWClientErr_t** err) {
  GWProxyOptions_t o = gw::capi::ProxyOptionsOf(opts);
  return GWClient_StartProxyWithOptions(handle, &o, err);
}

int GWClient_SetSpareTunnels(int handle, int n, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->SetSpareTunnels(n)) return setGWClient_Error(err, GWCLIENT_FAILED, e);
  return 0;
}

int GWClient_SetProxyIPv6(int handle, int on, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  client->SetProxyIPv6(on != 0);
  return 0;
}

int GWClient_SetProxyEarlyReply(int handle, int on, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  client->SetProxyEarlyReply(on != 0);
  return 0;
}

void GWTestResult_free(GWTestResult_t* result) { GWTestResult_Free(result); }

void GWEventGWSelectorStateChanged_free(GWEventGWSelectorStateChanged_t* event) {
  GWEventGWSelectorStateChanged_Free(event);
}

}  // extern "C"
