/*
 * Tracks the relays that are running and keeps traffic counts for the proxy run that started them.
 * BeginRun makes a run current, Prepare builds a relay's entry, and Relay lists that entry, blocks
 * while the data flows, then takes it off the list and adds its bytes to the run. Stats combines
 * those settled counts with the bytes of relays still running. Where both locks are held,
 * relaysMu_ is taken before the run's mu, and new code must keep that order to avoid a deadlock.
 */
#include "internal/gwclient/relay_set.h"

#include <chrono>
#include <utility>

namespace gw::gwclient {

// Shared by the set and by the entries of its relays, so it stays alive after EndRun until the
// last of them has added its bytes.
class RelaySet::Run {
 public:
  std::mutex mu;
  // Finished relays' bytes and every count that is not a running relay's;
  // guarded by mu. The running relays' bytes are added when reported.
  ProxyStats counted;
};

// Shared by the map and the relaying thread, so that Close and CloseAll can still call Abort on a
// relay that has just left the map.
struct RelaySet::Entry {
  Entry(std::shared_ptr<Run> r, ProxyConnInfo i, uint64_t early,
        const std::shared_ptr<llog::Logger>& log, proxyutils::Flow::Until until)
      : run(std::move(r)),
        info(std::move(i)),
        earlyUp(early),
        upUntil(std::move(until)),
        relay(log) {}

  // The early bytes went out before the relay began counting: 100 early and 50 relayed give 150.
  uint64_t up() const { return earlyUp + relay.Up(); }
  uint64_t down() const { return relay.Down(); }

  const std::shared_ptr<Run> run;
  ProxyConnInfo info;  // id and start set once; bytes not kept here: the relay counts them
  const uint64_t earlyUp;
  const proxyutils::Flow::Until upUntil;
  proxyutils::ProxyConn relay;
};

namespace {

// Adds the bytes to the totals and to exactly one of direct or a gateway, so the totals stay equal
// to the sum of the parts. A gateway's record is created on first use.
void AddBytes(ProxyStats& s, const std::string& gateway, uint64_t up, uint64_t down) {
  s.bytesUp += up;
  s.bytesDown += down;
  if (gateway.empty()) {
    s.direct.bytesUp += up;
    s.direct.bytesDown += down;
    return;
  }
  ProxyStats::Gateway& g = s.gateways[gateway];
  g.bytesUp += up;
  g.bytesDown += down;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<RelaySet::Run> RelaySet::BeginRun() {
  auto run = std::make_shared<Run>();
  std::lock_guard<std::mutex> lock(relaysMu_);
  current_ = run;
  return run;
}

// The comparison keeps a late stop from hiding a newer run: after BeginRun gives A and then B,
// EndRun(A) changes nothing.
void RelaySet::EndRun(const std::shared_ptr<Run>& run) {
  std::lock_guard<std::mutex> lock(relaysMu_);
  if (current_ == run) current_.reset();
}

void RelaySet::NoteRefused(Run& run) {
  std::lock_guard<std::mutex> lock(run.mu);
  ++run.counted.refused;
}

void RelaySet::NoteTunnelFailed(Run& run, const std::string& gateway) {
  std::lock_guard<std::mutex> lock(run.mu);
  // Creates the record if needed, so a gateway that has only failed is reported too, with zero
  // tunnels.
  ++run.counted.gateways[gateway].failed;
}

std::shared_ptr<RelaySet::Entry> RelaySet::Prepare(std::shared_ptr<Run> run, ProxyConnInfo info,
                                                   uint64_t earlyUp,
                                                   const std::shared_ptr<llog::Logger>& log,
                                                   proxyutils::Flow::Until upUntil) {
  return std::make_shared<Entry>(std::move(run), std::move(info), earlyUp, log, std::move(upUntil));
}

void RelaySet::Relay(net::ConnPtr client, net::ConnPtr remote, std::shared_ptr<Entry> entry) {
  // A reference into the entry, valid to the end because the `entry` parameter keeps it alive even
  // after it is erased from the map.
  const std::shared_ptr<Run>& run = entry->run;
  {
    // Listing and counting under one hold of relaysMu_ means Stats cannot see a relay as active
    // before it is in the total.
    std::lock_guard<std::mutex> lock(relaysMu_);
    entry->info.id = nextId_++;
    entry->info.startedAtMs = NowUnixMs();
    relays_.emplace(entry->info.id, entry);
    if (run) {
      std::lock_guard<std::mutex> runLock(run->mu);
      ++run->counted.total;
      if (entry->info.gateway.empty()) {
        ++run->counted.direct.connections;
      } else {
        ++run->counted.gateways[entry->info.gateway].tunnels;
      }
    }
  }
  // Runs with no lock held, since it blocks for the relay's whole life and would otherwise stall
  // reports, closes and new relays.
  entry->relay.Proxy(std::move(client), std::move(remote),
                     entry->upUntil ? &entry->upUntil : nullptr);
  // Leaving and adding the bytes in one step, so that a report never sees a
  // relay's bytes twice or not at all.
  std::lock_guard<std::mutex> lock(relaysMu_);
  relays_.erase(entry->info.id);
  if (run) {
    std::lock_guard<std::mutex> runLock(run->mu);
    AddBytes(run->counted, entry->info.gateway, entry->up(), entry->down());
  }
}

void RelaySet::CloseAll() {
  std::vector<std::shared_ptr<Entry>> live;
  {
    std::lock_guard<std::mutex> lock(relaysMu_);
    live.reserve(relays_.size());
    for (const auto& [id, entry] : relays_) live.push_back(entry);
  }
  // Outside the lock: closing wakes both directions, and the relays end on
  // their own threads, taking the lock to leave.
  for (const auto& entry : live) entry->relay.Abort();
}

bool RelaySet::Close(uint64_t id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(relaysMu_);
    auto it = relays_.find(id);
    // The test for a null current_ is needed apart from the comparison: with no run current, a
    // relay prepared with a null run would compare equal to it.
    if (it == relays_.end() || !current_ || it->second->run != current_) return false;
    entry = it->second;
  }
  // The relay may have ended by itself since the lock was released; the result is true all the
  // same.
  entry->relay.Abort();
  return true;
}

size_t RelaySet::Size() const {
  std::lock_guard<std::mutex> lock(relaysMu_);
  return relays_.size();
}

std::optional<ProxyStats> RelaySet::Stats() const {
  // Held until the return, so that no relay can finish between the copy and the loop; its bytes
  // would then be in neither.
  std::lock_guard<std::mutex> lock(relaysMu_);
  if (!current_) return std::nullopt;
  ProxyStats s;
  {
    std::lock_guard<std::mutex> runLock(current_->mu);
    // Running bytes are added to this copy, never to the run itself, or a second report would
    // count them again.
    s = current_->counted;
  }
  for (const auto& [id, entry] : relays_) {
    if (entry->run != current_) continue;
    ++s.active;
    AddBytes(s, entry->info.gateway, entry->up(), entry->down());
  }
  return s;
}

std::vector<ProxyConnInfo> RelaySet::Connections() const {
  std::vector<ProxyConnInfo> out;
  std::lock_guard<std::mutex> lock(relaysMu_);
  if (!current_) return out;
  for (const auto& [id, entry] : relays_) {
    if (entry->run != current_) continue;
    // The byte fields are filled in on the copy; those in the entry's own info are not updated.
    ProxyConnInfo c = entry->info;
    c.bytesUp = entry->up();
    c.bytesDown = entry->down();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace gw::gwclient
