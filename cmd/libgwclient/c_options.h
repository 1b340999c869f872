// Reading the versioned option records of the C interface.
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

}  // namespace gw::capi
