// The C records of a proxy's counts and live connections.
#pragma once

#include <vector>

#include "cmd/libgwclient/libgwclient.h"
#include "internal/gwclient/relay_set.h"

namespace gw::capi {

// New records from the C heap, released by GWProxyStats_Free and
// GWProxyConnList_Free; an empty list is a valid, non-NULL array.
GWProxyStats_t* NewProxyStatsRecord(const gwclient::ProxyStats& st);
GWProxyConnList_t* NewProxyConnListRecord(const std::vector<gwclient::ProxyConnInfo>& conns);

}  // namespace gw::capi
