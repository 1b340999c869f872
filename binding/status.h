// Conversion of gateway status arrays into JavaScript, getStatus, and the
// completion of testGateways. JavaScript thread only.
#ifndef GW_BINDING_STATUS_H
#define GW_BINDING_STATUS_H

#include <napi.h>

#include <functional>
#include <tuple>

#include "binding/c_records.h"

namespace gwbind {

// The failure reason of entry i of the record being converted, or NULL.
using StatusReasonFn = std::function<const char*(int i)>;

// A new array of `count` gateway status objects read from `statuses`
// (non-NULL entries and strings), each with the reason `reason` gives for
// it; releases nothing.
Napi::Array GatewayStatusesToJS(Napi::Env env, const GWStatus_t* statuses, int count,
                                const StatusReasonFn& reason);

// The client status object of a GWClientStatus_t record.
Napi::Object ClientStatusToJS(Napi::Env env, const GWClientStatus_t& status);

using TestGatewaysResult = std::tuple<TestResultPtr, ErrPtr>;

// Completion of testGateways: rejects with the error, or resolves with the
// status array.
void PWTupTestGatewaysToJS(Napi::Env env, Napi::Promise::Deferred deferred,
                           TestGatewaysResult&& result);

}  // namespace gwbind

#endif  // GW_BINDING_STATUS_H
