#include "pkg/socks5/session_limit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/os_io.h"
#include "internal/llog/log.h"

namespace gw::socks5 {

// Shared by the handshake list and the Ticket, so an evicted entry lives on until its Ticket is
// destroyed.
struct SessionTable::Entry {
  net::ConnPtr conn;
  // Valid only while `handshaking` is true; list iterators survive other insertions and erasures,
  // so removal needs no search.
  std::list<std::shared_ptr<Entry>>::iterator pos;
  bool handshaking = true;
  bool evicted = false;
};

size_t DefaultSessionCap() {
  constexpr size_t kReserve = 64, kPerSession = 3, kMin = 16, kMax = 16384;
  size_t limit = 0;
  if (!base::os::OpenFileLimit(&limit)) return kMax;
  size_t n = limit > kReserve ? (limit - kReserve) / kPerSession : 0;
  return static_cast<size_t>(std::clamp(n, kMin, kMax));
}

std::shared_ptr<SessionTable> SessionTable::New(size_t cap, ReportFunc report) {
  return std::make_shared<SessionTable>(cap ? cap : DefaultSessionCap(), std::move(report));
}

SessionTable::Ticket::Ticket(std::shared_ptr<SessionTable> table, std::shared_ptr<Entry> entry)
    : table_(std::move(table)), entry_(std::move(entry)) {}

SessionTable::Ticket::~Ticket() { table_->leave(*entry_); }

void SessionTable::Ticket::Relaying() { table_->relaying(*entry_); }

bool SessionTable::Ticket::Evicted() const {
  std::lock_guard<std::mutex> lock(table_->mu_);
  return entry_->evicted;
}

std::shared_ptr<SessionTable::Ticket> SessionTable::Admit(net::ConnPtr c) {
  net::ConnPtr victim;
  std::string report;
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With a cap of 2 and one session in its handshake, the count goes 2, 1, 2. With both relaying
    // the list is empty, the count stays 2 and the newcomer is refused.
    if (sessions_ >= cap_ && !handshaking_.empty()) {
      std::shared_ptr<Entry> old = std::move(handshaking_.front());
      handshaking_.pop_front();
      // Cleared along with the removal, so that a later relaying() or leave() does not erase the
      // stale `pos`.
      old->handshaking = false;
      old->evicted = true;
      victim = std::move(old->conn);
      --sessions_;
      ++evicted_;
    }
    if (sessions_ >= cap_) {
      ++refused_;
      auto now = std::chrono::steady_clock::now();
      // Refusals within the second after a report are only counted; the next refusal past it
      // reports them all.
      if (now - lastReport_ >= std::chrono::seconds(1)) {
        report =
            "SOCKS5 session limit " + std::to_string(cap_) +
            " reached, every session relaying: " + std::to_string(refused_ - refusedReported_) +
            " connections refused";
        refusedReported_ = refused_;
        lastReport_ = now;
      }
    } else {
      auto e = std::make_shared<Entry>();
      e->conn = std::move(c);
      e->pos = handshaking_.insert(handshaking_.end(), e);
      ++sessions_;
      ticket = std::make_shared<Ticket>(shared_from_this(), std::move(e));
    }
  }
  if (victim) (void)victim->Close();  // wakes its handshake, which then ends
  if (!report.empty()) Report(report_, report);
  return ticket;
}

void SessionTable::relaying(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!e.handshaking) return;
  handshaking_.erase(e.pos);
  e.handshaking = false;
  e.conn.reset();
}

void SessionTable::leave(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e.handshaking) handshaking_.erase(e.pos);
  e.handshaking = false;
  e.conn.reset();
  // Admit already gave back an evicted session's slot, so a second decrement would let in more
  // than the cap.
  if (!e.evicted) --sessions_;
}

uint64_t SessionTable::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

uint64_t SessionTable::Evicted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return evicted_;
}

}  // namespace gw::socks5
