// The addresses of this machine's network interfaces, one file per platform
// (getifaddrs on Linux, GetAdaptersAddresses on Windows).
#pragma once

#include <functional>

#include "internal/net/socket_api.h"

namespace gw::net {

// Calls `fn` with each interface address until it returns true. Returns
// whether one did; false too when the list cannot be read.
bool AnyInterfaceAddress(const std::function<bool(const sockaddr*)>& fn);

}  // namespace gw::net
