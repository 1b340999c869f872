#include "internal/base/cancel.h"

#include <utility>

namespace gw::base {

CancelToken::Registration::Registration(Registration&& o) noexcept
    : token_(std::exchange(o.token_, nullptr)), id_(std::exchange(o.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    token_ = std::exchange(o.token_, nullptr);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelToken::Registration::Reset() {
  const CancelToken* token = std::exchange(token_, nullptr);
  uint64_t id = std::exchange(id_, 0);
  if (token) token->unregister(id);
}

void CancelToken::Cancel() {
  std::unique_lock<std::mutex> lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  cancelled_.store(true, std::memory_order_release);
  // Taken out one by one: a hook may unregister others (they then never
  // run), and each one's registration must find it either waiting here or
  // running.
  while (!hooks_.empty()) {
    auto it = hooks_.begin();
    uint64_t id = it->first;
    std::function<void()> hook = std::move(it->second);
    hooks_.erase(it);
    running_ = id;
    runningOn_ = std::this_thread::get_id();
    lock.unlock();
    hook();
    // Whatever the hook captured goes before its registration may return.
    hook = nullptr;
    lock.lock();
    running_ = 0;
    hookReturned_.notify_all();
  }
}

CancelToken::Registration CancelToken::Register(std::function<void()> hook) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      uint64_t id = nextId_++;
      hooks_.emplace(id, std::move(hook));
      return Registration(this, id);
    }
  }
  hook();
  return Registration();
}

void CancelToken::unregister(uint64_t id) const {
  // Declared before the lock, so destroyed after it is let go: what the hook
  // captured may be the last owner of something whose destructor blocks.
  std::function<void()> dropped;
  std::unique_lock<std::mutex> lock(mu_);
  if (auto it = hooks_.find(id); it != hooks_.end()) {
    dropped = std::move(it->second);
    hooks_.erase(it);
    return;
  }
  // Waiting for a hook on this very thread (one that drops its own
  // registration) would never end; it has nothing left to finish then.
  if (runningOn_ == std::this_thread::get_id()) return;
  hookReturned_.wait(lock, [&] { return running_ != id; });
}

}  // namespace gw::base
