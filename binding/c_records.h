// Owning pointers for the records of the C interface. A record is owned by
// one of these from the moment the binding receives it, so every path
// (success, rejection, a throwing callback, a cancelled job) releases it once.
#pragma once

#include <memory>

#include "cmd/libgwclient/libgwclient.h"

namespace gwbind {

// Deleter calling the record's own release function; the C heap is never
// freed directly.
template <auto ReleaseFn>
struct CRecordRelease {
  template <typename R>
  void operator()(R* record) const {
    ReleaseFn(record);
  }
};

using ErrPtr = std::unique_ptr<GWClientErr_t, CRecordRelease<&GWClientErr_Free>>;
using ClientStatusPtr = std::unique_ptr<GWClientStatus_t, CRecordRelease<&GWClientStatus_Free>>;
using TestResultPtr = std::unique_ptr<GWTestResult_t, CRecordRelease<&GWTestResult_Free>>;
using EventPtr = std::unique_ptr<GWEventGWSelectorStateChanged_t,
                                 CRecordRelease<&GWEventGWSelectorStateChanged_Free>>;
using RadiusResultPtr =
    std::unique_ptr<RadiusLoginResult_t, CRecordRelease<&RadiusLoginResult_Free>>;
using RadiusStatePtr = std::unique_ptr<RadiusLoginState_t, CRecordRelease<&RadiusLoginState_Free>>;

}  // namespace gwbind
