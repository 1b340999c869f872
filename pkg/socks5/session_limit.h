// Bounds the concurrent sessions of one SOCKS5 server, so that a crowd of
// clients that never finish their handshake cannot lock out one that does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "internal/net/conn.h"
#include "pkg/socks5/report.h"

namespace gw::socks5 {

// The cap used when a server sets none: each session holds the client's
// descriptor, the outgoing one and at times a pipe, so a third of the soft
// RLIMIT_NOFILE after a reserve for everything else, within [16, 16384].
size_t DefaultSessionCap();

// Thread rules: every member may be called from any thread at any time.
class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  struct Entry;

  // One admitted session. Destroying it leaves the table.
  class Ticket {
   public:
    Ticket(std::shared_ptr<SessionTable> table, std::shared_ptr<Entry> entry);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The relay has begun: the session is not closed to make room. Until
    // then (its handshake, and the routing and dialing of its request) it
    // counts as "in its handshake" below.
    void Relaying();
    // Whether the table closed the session to make room for a newer one.
    bool Evicted() const;

   private:
    std::shared_ptr<SessionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  // `cap` 0 means DefaultSessionCap().
  // Its report line goes to `report` (the standard line logger when empty).
  static std::shared_ptr<SessionTable> New(size_t cap, ReportFunc report = {});

  // Takes `c` in as a session in its handshake. At the cap, first closes
  // the oldest session still in its handshake; when every session is
  // relaying, returns null instead (the caller closes `c`), counts it and
  // logs the count at most once a second.
  std::shared_ptr<Ticket> Admit(net::ConnPtr c);

  size_t Cap() const { return cap_; }
  uint64_t Refused() const;
  uint64_t Evicted() const;

  SessionTable(size_t cap, ReportFunc report)  // use New
      : cap_(cap), report_(std::move(report)) {}

 private:
  void leave(Entry& e);
  void relaying(Entry& e);

  const size_t cap_;
  const ReportFunc report_;
  mutable std::mutex mu_;                          // guards everything below and every Entry
  std::list<std::shared_ptr<Entry>> handshaking_;  // oldest first
  size_t sessions_ = 0;                            // admitted and neither ended nor evicted
  uint64_t refused_ = 0;
  uint64_t evicted_ = 0;
  uint64_t refusedReported_ = 0;
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace gw::socks5
