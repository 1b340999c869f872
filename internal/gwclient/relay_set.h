// The local proxy's live relays and its traffic counts. Each relay runs on
// its connection's thread and is known here for as long as it runs, so that
// stopping the client (a shutdown, an environment's teardown) can close
// every one of them, an application can list and close them one by one, and
// the counts include the bytes of the relays still running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/llog/log.h"
#include "internal/net/conn.h"
#include "pkg/proxyutils/flow.h"
#include "pkg/proxyutils/proxyutils.h"
#include "pkg/socks5/connect.h"

namespace gw::gwclient {

// What a proxy counted since it started. Up is client to destination; bytes
// are the payload relayed (what the client sent behind its request
// included), of finished and running relays alike.
struct ProxyStats {
  struct Direct {
    uint64_t connections = 0;
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
  };
  struct Gateway {
    uint64_t tunnels = 0;  // tunnels opened through it
    uint64_t failed = 0;   // tunnels it could not open
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
  };
  uint64_t active = 0;   // relays running now
  uint64_t total = 0;    // relays started
  uint64_t refused = 0;  // requests answered with a refusal or a failure
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  Direct direct;
  std::map<std::string, Gateway> gateways;
};

// One running relay.
struct ProxyConnInfo {
  uint64_t id = 0;
  std::string client;  // "ip:port"
  socks5::FrontEnd frontEnd = socks5::FrontEnd::kSocks5;
  std::string destination;  // "host:port" as asked for
  std::string gateway;      // the tunnel's gateway; "" straight out
  int64_t startedAtMs = 0;  // Unix time
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
};

// Thread rules: every member may be called from any thread at any time.
class RelaySet {
 public:
  // One proxy start's counts; the relays it started keep adding to them
  // after a stop, but only the current run's are reported.
  class Run;

  RelaySet() = default;
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  // A new run, which becomes the one reported; the previous one is no
  // longer reported.
  std::shared_ptr<Run> BeginRun();
  // No run is reported until the next BeginRun, if `run` is the current one.
  void EndRun(const std::shared_ptr<Run>& run);

  // A request that got a refusal or a failure instead of a relay.
  static void NoteRefused(Run& run);
  // A tunnel that could not be opened through `gateway`.
  static void NoteTunnelFailed(Run& run, const std::string& gateway);

  // A relay about to run. Made before it, and kept on the heap, so that the
  // frames that stay on the relay's thread for as long as it runs are small:
  // an idle relay's thread then touches no more stack pages than it must.
  struct Entry;

  // What Relay runs: counted in `run` (may be null: not counted, not
  // listed), described by `info` (its id and start are set by Relay);
  // `earlyUp` bytes were already written to the remote end. `log` gets the
  // relay's debug lines (may be null); `upUntil`, when set, ends the
  // client's stream by its framing (see proxyutils::Flow::Until).
  static std::shared_ptr<Entry> Prepare(std::shared_ptr<Run> run, ProxyConnInfo info,
                                        uint64_t earlyUp, const std::shared_ptr<llog::Logger>& log,
                                        proxyutils::Flow::Until upUntil = nullptr);
  // Relays `client` and `remote` as `entry` says, on the calling thread,
  // until both directions have ended and both are closed.
  void Relay(net::ConnPtr client, net::ConnPtr remote, std::shared_ptr<Entry> entry);

  // Closes both connections of every relay running now, which ends it. A
  // relay that starts later runs as usual.
  void CloseAll();
  // Closes the relay with this id; false when none of the current run's
  // relays has it.
  bool Close(uint64_t id);
  // How many relays run now, of any run.
  size_t Size() const;

  // The current run's counts; empty while no run is current.
  std::optional<ProxyStats> Stats() const;
  // The current run's running relays, oldest first.
  std::vector<ProxyConnInfo> Connections() const;

 private:
  mutable std::mutex relaysMu_;
  // Guarded by relaysMu_; keyed by id, which grows, so oldest first.
  std::map<uint64_t, std::shared_ptr<Entry>> relays_;
  std::shared_ptr<Run> current_;  // guarded by relaysMu_
  uint64_t nextId_ = 1;           // guarded by relaysMu_
};

}  // namespace gw::gwclient
