#include "internal/gwclient/relay_set.h"

#include <utility>
#include <vector>

namespace gw::gwclient {

void RelaySet::Run(net::ConnPtr client, net::ConnPtr remote,
                   const std::shared_ptr<llog::Logger>& log) {
  auto relay = std::make_shared<proxyutils::ProxyConn>(log);
  {
    std::lock_guard<std::mutex> lock(relaysMu_);
    relays_.insert(relay);
  }
  relay->Proxy(std::move(client), std::move(remote));
  std::lock_guard<std::mutex> lock(relaysMu_);
  relays_.erase(relay);
}

void RelaySet::CloseAll() {
  std::vector<std::shared_ptr<proxyutils::ProxyConn>> live;
  {
    std::lock_guard<std::mutex> lock(relaysMu_);
    live.assign(relays_.begin(), relays_.end());
  }
  // Outside the lock: closing wakes both directions, and the relays end on
  // their own threads, taking the lock to leave.
  for (const auto& relay : live) relay->Abort();
}

size_t RelaySet::Size() const {
  std::lock_guard<std::mutex> lock(relaysMu_);
  return relays_.size();
}

}  // namespace gw::gwclient
