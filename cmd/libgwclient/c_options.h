// Reading the versioned option records of the C interface, and the records
// that the earlier entry points' arguments make.
#pragma once

#include "cmd/libgwclient/libgwclient.h"

namespace gw::capi {

// Copies the caller's record into `out` in the current layout: the members
// its version has, and the INIT value of every later member. False, with
// *err set (when err is not null) to a BAD_ARGS record, for a NULL record or
// an unknown version; nothing but the version is read then.
bool ReadOptions(const GWClientOptions_t* in, GWClientOptions_t* out, GWClientErr_t** err);
bool ReadOptions(const GWConnectOptions_t* in, GWConnectOptions_t* out, GWClientErr_t** err);
bool ReadOptions(const GWProxyOptions_t* in, GWProxyOptions_t* out, GWClientErr_t** err);

// The current records that say what the earlier entry points' arguments
// say. Strings and userData are the caller's pointers, not copies.
GWClientOptions_t ClientOptionsOf(GWClient_NewOpts_t opts, int logLevel, GWLogLineCb onLine,
                                  GWLogReleaseCb onRelease, void* userData);
GWConnectOptions_t ConnectOptionsOf(const GWClient_ConnectOpts_t& opts,
                                    const GWClient_ConnectMoreOpts_t& more);
// The client's spare tunnels, IPv6 setting, lists and early replies left as
// they are.
GWProxyOptions_t ProxyOptionsOf(const GWClient_ProxyOpts_t& opts);

}  // namespace gw::capi
