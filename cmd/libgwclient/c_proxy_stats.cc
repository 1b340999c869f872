/*
 * Copies a proxy's counters and its connection list from the engine's C++ types into flat C
 * records, and takes those records apart again. A record, its array and its strings are separate
 * heap blocks, so the release functions free the strings first, then the array, then the record.
 * The builders count entries up from the zero that CAlloc leaves, and the release functions walk
 * by that same count, so a caller must not change it.
 */
#include "cmd/libgwclient/c_proxy_stats.h"

#include <cstdlib>

#include "cmd/libgwclient/c_utils.h"

namespace gw::capi {
namespace {

// Zeroed array of n from the C heap, never NULL.
template <class T>
T* CArray(size_t n) {
  return static_cast<T*>(CAlloc((n == 0 ? 1 : n) * sizeof(T)));
}

}  // namespace

GWProxyStats_t* NewProxyStatsRecord(const gwclient::ProxyStats& st) {
  auto* rec = CArray<GWProxyStats_t>(1);
  rec->active = st.active;
  rec->total = st.total;
  rec->refused = st.refused;
  rec->bytesUp = st.bytesUp;
  rec->bytesDown = st.bytesDown;
  rec->directConnections = st.direct.connections;
  rec->directBytesUp = st.direct.bytesUp;
  rec->directBytesDown = st.direct.bytesDown;
  rec->gateways = CArray<GWProxyGatewayStats_t>(st.gateways.size());
  for (const auto& [name, g] : st.gateways) {
    GWProxyGatewayStats_t& out = rec->gateways[rec->nGateways++];
    out.name = CStrDup(name);
    out.tunnels = g.tunnels;
    out.failed = g.failed;
    out.bytesUp = g.bytesUp;
    out.bytesDown = g.bytesDown;
  }
  return rec;
}

GWProxyConnList_t* NewProxyConnListRecord(const std::vector<gwclient::ProxyConnInfo>& conns) {
  auto* rec = CArray<GWProxyConnList_t>(1);
  rec->conns = CArray<GWProxyConn_t>(conns.size());
  for (const gwclient::ProxyConnInfo& c : conns) {
    GWProxyConn_t& out = rec->conns[rec->nConns++];
    out.id = c.id;
    out.client = CStrDup(c.client);
    out.frontEnd = CStrDup(socks5::FrontEndName(c.frontEnd));
    out.destination = CStrDup(c.destination);
    // Route and gateway follow one test and so agree: an empty gateway gives "direct" and NULL, a
    // gateway "a" gives "tunnel" and "a". The release needs no check for the NULL, as free ignores
    // it.
    out.route = CStrDup(c.gateway.empty() ? "direct" : "tunnel");
    out.gateway = c.gateway.empty() ? nullptr : CStrDup(c.gateway);
    out.startedAtMs = c.startedAtMs;
    out.bytesUp = c.bytesUp;
    out.bytesDown = c.bytesDown;
  }
  return rec;
}

}  // namespace gw::capi

extern "C" {

void GWProxyStats_Free(GWProxyStats_t* stats) {
  if (!stats) return;
  for (int i = 0; i < stats->nGateways; ++i) std::free(stats->gateways[i].name);
  std::free(stats->gateways);
  std::free(stats);
}

void GWProxyConnList_Free(GWProxyConnList_t* list) {
  if (!list) return;
  for (int i = 0; i < list->nConns; ++i) {
    GWProxyConn_t& c = list->conns[i];
    std::free(c.client);
    std::free(c.frontEnd);
    std::free(c.destination);
    std::free(c.route);
    std::free(c.gateway);
  }
  std::free(list->conns);
  std::free(list);
}

}  // extern "C"
