// Cutting one call short from another thread.
//
// The caller hands a CancelToken to an operation that may block. For as long
// as the operation waits on something (a socket), it keeps a Registration
// whose hook wakes that wait (closes the socket); once it has returned from
// the wait it asks Cancelled() whether its outcome still counts. Whoever owns
// the token cancels it: the operation is woken, fails, and later operations
// under the same token fail before they start.
//
// Thread rules: every member may be called from any thread at any time. The
// token must outlive every Registration made on it. Operations take it as a
// `const CancelToken*`: they may register and ask, only the owner cancels.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace gw::base {

class CancelToken {
 public:
  // One hook, known to its token from Register until the registration is
  // destroyed or reset. Move-only.
  class Registration {
   public:
    Registration() = default;  // holds no hook
    // Unregisters the hook. When Cancel is running the hook on another
    // thread right now, waits until it has returned, so that the hook never
    // touches what its operation frees next.
    ~Registration() { Reset(); }
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // What the destructor does, now; the registration then holds no hook.
    void Reset();

   private:
    friend class CancelToken;
    Registration(const CancelToken* token, uint64_t id) : token_(token), id_(id) {}

    const CancelToken* token_ = nullptr;
    uint64_t id_ = 0;
  };

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled and runs every registered hook once, on the
  // calling thread and outside the token's lock (a hook may register,
  // unregister or cancel). Returns once those hooks have returned, without
  // waiting for the operations they woke. Later calls return at once.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers `hook` to run on Cancel. On a token already cancelled the hook
  // runs at once, on the calling thread, and the registration holds nothing.
  // The hook must be quick and must not block: it runs on the canceller's
  // thread.
  [[nodiscard]] Registration Register(std::function<void()> hook) const;

 private:
  void unregister(uint64_t id) const;

  std::atomic<bool> cancelled_{false};  // written under mu_, read without it

  mutable std::mutex mu_;                                    // guards the members below
  mutable std::condition_variable hookReturned_;             // running_ changed
  mutable std::map<uint64_t, std::function<void()>> hooks_;  // not yet run
  mutable uint64_t nextId_ = 1;
  mutable uint64_t running_ = 0;  // the hook Cancel runs now; 0 for none
  mutable std::thread::id runningOn_;
};

}  // namespace gw::base
