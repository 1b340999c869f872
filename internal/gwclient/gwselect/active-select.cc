/*
 * Pings a map of gateways in parallel and picks one from the results. PingGateways turns the map
 * into a status map with the same names, and the selector then passes that to findBestGateway
 * while it holds its lock. The choice depends on active_ as well as on the ping times, but storing
 * it is left to the caller.
 */
#include "internal/gwclient/gwselect/active-select.h"

#include <mutex>
#include <vector>

#include "internal/base/thread.h"
#include "internal/gwclient/gwselect/gateway-select.h"
#include "internal/llog/log.h"

namespace gw::gwclient::gwselect {

using std::chrono::nanoseconds;

Statuses PingGateways(const GatewayConns& conns, nanoseconds timeout) {
  if (timeout <= nanoseconds::zero()) timeout = defaultPingTimeout;
  // Copied to a vector so that a thread reaches its gateway by index. Each index has its own slot
  // in results, which is why the threads write without a lock.
  std::vector<std::pair<std::string, std::shared_ptr<gwclientconn::GatewayConn>>> list(
      conns.begin(), conns.end());
  std::vector<GatewayStatus> results(list.size());
  Err startErr = base::ForEach(list.size(), kMaxPingThreads, [&](size_t i) {
    const auto& conn = list[i].second;
    GatewayStatus& st = results[i];
    st.PingErr = conn->Status(timeout, &st);
    st.Address = conn->GetAddress();
  });
  // Fewer threads only make the pass slower; every gateway was still pinged.
  if (startErr) llog::Println("gateway-select: ping pass on fewer threads: " + ErrText(startErr));
  auto out = std::make_shared<StatusesMap>();
  for (size_t i = 0; i < list.size(); ++i) (*out)[list[i].first] = std::move(results[i]);
  return out;
}

std::string GatewaySelector::findBestGateway(const StatusesMap& statuses, nanoseconds threshold) {
  std::string best;
  bool found = false;
  // The comparison below is strict, so of two equal pings the one met first wins.
  nanoseconds bestTime = maxUsablePing;
  for (const auto& [name, st] : statuses) {
    if (st.PingErr) {
      Log->Info("gateway-select: ping for gateway %s faield with error: %s", name, st.PingErr);
      continue;
    }
    Log->Debug("gateway-select: ping for gateway %s: %s", name, st.PingTime);
    if (st.PingTime < bestTime) {
      best = name;
      bestTime = st.PingTime;
      found = true;
    }
  }
  if (!found) {
    Log->Debug("gateway-select: non of gateways up");
    return "";
  }
  if (active_.empty()) {
    Log->Debug("gateway-select: found best gateway '%s'", best);
    return best;
  }
  Log->Debug("gateway-select: found better gateway '%s'->'%s'", active_, best);
  auto it = statuses.find(active_);
  // An active gateway missing from the pass cannot be up.
  if (it == statuses.end() || it->second.PingErr) {
    Log->Debug("gateway-select: gateway '%s' is down, so selecting better", active_);
    return best;
  }
  // Not negative, since bestTime is the lowest usable ping. With a threshold of 10 ms, 30 ms
  // against 25 ms gives 5 ms and keeps the active gateway, while 35 ms against 25 ms gives exactly
  // 10 ms and switches.
  nanoseconds diff = it->second.PingTime - bestTime;
  Log->Debug("gateway-select: active gateway '%s' is still up, ping diff with best: %s", active_,
             diff);
  if (diff < threshold) {
    Log->Debug("gateway-select: ping diff too low, keeping gateway '%s'", active_);
    return active_;
  }
  Log->Debug("gateway-select: ping diff too high, selecting gateway '%s'", best);
  return best;
}

}  // namespace gw::gwclient::gwselect
