// Pinging a set of gateways in parallel.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "internal/gwclient/gateway_status.h"
#include "internal/gwclient/gwclientconn/gateway_conn.h"

namespace gw::gwclient::gwselect {

using GatewayConns = std::map<std::string, std::shared_ptr<gwclientconn::GatewayConn>>;

inline constexpr std::chrono::nanoseconds defaultPingTimeout = std::chrono::seconds(3);
inline constexpr std::chrono::nanoseconds defaultPingThreshold = std::chrono::milliseconds(10);
// A ping that took this long or longer never makes a gateway the best one.
inline constexpr std::chrono::nanoseconds maxUsablePing = 10 * defaultPingTimeout;

// The most threads one ping pass uses. Each ping mostly waits on the network,
// so passes over up to this many gateways run every ping at once; larger sets
// share the threads, each taking the next gateway when its ping ends.
inline constexpr size_t kMaxPingThreads = 128;

// Pings every gateway, on at most kMaxPingThreads threads (the caller's
// among them), and returns when all have answered or failed; a timeout of
// zero or less means defaultPingTimeout.
Statuses PingGateways(const GatewayConns& conns, std::chrono::nanoseconds timeout);

}  // namespace gw::gwclient::gwselect
