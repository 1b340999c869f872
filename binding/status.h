// Conversion of gateway status arrays into JavaScript, getStatus, and the
// completion of testGateways. JavaScript thread only.
#pragma once

#include <napi.h>

#include <tuple>

#include "binding/c_records.h"

namespace gwbind {

// A new array of `count` gateway status objects read from `statuses`
// (non-NULL entries and strings, the array of a record the C interface
// returned), each with the reason and failure kind its extension record
// gives; releases nothing.
Napi::Array GatewayStatusesToJS(Napi::Env env, const GWStatus_t* statuses, int count);

// The client status object of a GWClientStatus_t record.
Napi::Object ClientStatusToJS(Napi::Env env, const GWClientStatus_t& status);

using TestGatewaysResult = std::tuple<TestResultPtr, ErrPtr>;

// Completion of testGateways: rejects with the error, or resolves with the
// status array.
void SettleTestGateways(Napi::Env env, Napi::Promise::Deferred deferred,
                        TestGatewaysResult&& result);

}  // namespace gwbind
