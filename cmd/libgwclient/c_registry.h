// The handle registry and the error records of engine failures, shared by
// the C interface's files.
#pragma once

#include <memory>

#include "cmd/libgwclient/libgwclient.h"
#include "internal/base/error.h"
#include "internal/gwclient/gateway-client.h"

namespace gw::capi {

// The client of `handle`, or null with *err (when err is not null) set to
// an INVALID_HANDLE record. Any thread.
std::shared_ptr<gwclient::GatewayClient> getInstance(int handle, GWClientErr_t** err);

// Stores the record for an engine failure and returns its code: an engine
// code anywhere in the chain gives its C code and that error's full text;
// otherwise `defaultCode` and the error's text.
int setGWClient_Error(GWClientErr_t** err, int defaultCode, const Err& e);

}  // namespace gw::capi
