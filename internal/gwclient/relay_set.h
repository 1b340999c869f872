// The local proxy's live relays. Each runs on its connection's thread and is
// known here for as long as it runs, so that stopping the client (a
// shutdown, an environment's teardown) can close every one of them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "internal/llog/log.h"
#include "internal/net/conn.h"
#include "pkg/proxyutils/proxyutils.h"

namespace gw::gwclient {

// Thread rules: every member may be called from any thread at any time.
class RelaySet {
 public:
  RelaySet() = default;
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  // Relays `client` and `remote` on the calling thread until both
  // directions have ended and both are closed. `log` gets the relay's
  // debug lines (may be null).
  void Run(net::ConnPtr client, net::ConnPtr remote, const std::shared_ptr<llog::Logger>& log);
  // Closes both connections of every relay running now, which ends it. A
  // relay that starts later runs as usual.
  void CloseAll();
  // How many relays run now.
  size_t Size() const;

 private:
  mutable std::mutex relaysMu_;
  std::set<std::shared_ptr<proxyutils::ProxyConn>> relays_;  // guarded by relaysMu_
};

}  // namespace gw::gwclient
