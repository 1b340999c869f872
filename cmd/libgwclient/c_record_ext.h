// What the library knows of the records it handed out beyond their public
// fields: the reasons of a status array's entries and the proxy address of a
// client status, read by the versioned extension records of libgwclient.h.
// Kept beside the records, keyed by their address, so that the records keep
// their public layout and allocation: an entry is added when a record is
// built and dropped by the record's release function. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/libgwclient/libgwclient.h"

namespace gw::capi {

// What an entry of a status array tells beyond its fields.
struct StatusEntryExt {
  std::optional<std::string> reason;  // none: answered
  int failureKind = GWFAILURE_NONE;   // a GWFailureKind
};

// The extensions of the `entries.size()` entries of `array`.
void RememberStatusArray(const GWStatus_t* array, std::vector<StatusEntryExt> entries);
void ForgetStatusArray(const GWStatus_t* array);
// False when `entry` is no entry of an array remembered here; else *reason
// is its reason (NULL when none), valid until the array is forgotten, and
// *failureKind its kind.
bool StatusEntryReason(const GWStatus_t* entry, const char** reason, int* failureKind);

// The proxy address of `status` (empty: no proxy was running).
void RememberClientStatus(const GWClientStatus_t* status, const std::string& proxyAddress);
void ForgetClientStatus(const GWClientStatus_t* status);
// False when `status` is not remembered here; else *proxyAddress is its
// address (NULL when none), valid until the record is forgotten.
bool ClientStatusProxyAddress(const GWClientStatus_t* status, const char** proxyAddress);

}  // namespace gw::capi
