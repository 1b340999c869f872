// CallQueue: one group of a client's calls, run one at a time in the order
// they were made (or side by side, for calls that change no state).
//
// A call is handed over as a QueuedCall and begins once every call queued
// before it has ended; its end is reported back through the `ended` function
// it was given. JavaScript thread only.
#pragma once

#include <napi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/call_cancel.h"
#include "binding/unique_function.h"

namespace gwbind {

// What a queued call leaves the client connected to, when it changes that.
struct ConnectPlan {
  bool connected = false;
  std::vector<std::string> names;  // the gateways of the connection
};

class QueuedCall {
 public:
  virtual ~QueuedCall() = default;
  // Starts the call. `self` is this call; the call keeps it for as long as it
  // runs and calls `ended` once, on the JavaScript thread, when it has
  // settled (possibly before Begin returns).
  virtual void Begin(std::unique_ptr<QueuedCall> self, UniqueFunction<void()> ended) = 0;
  // Settles the call without running it: its signal aborted while it waited.
  virtual void Abandon() = 0;
  // The environment is ending and the call has begun: work of it that has
  // not started yet (still waiting for a pool thread) is taken back and
  // never runs. The call stays alive until its completion.
  virtual void Unqueue() {}

  // The engine token that cuts the call short; may be null for calls that
  // cannot be cut short.
  std::shared_ptr<CallCancel> cancel;
  // Set for calls that connect or disconnect.
  std::optional<ConnectPlan> plan;
};

class CallQueue : public std::enable_shared_from_this<CallQueue> {
 public:
  // `serial`: one call at a time; else every call begins at once.
  // `onChange` runs whenever the queue becomes empty or stops being empty.
  CallQueue(bool serial, std::function<void()> onChange);
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues `call` and returns its id; it may begin before this returns.
  uint64_t Push(std::unique_ptr<QueuedCall> call);
  // The call's signal fired: a waiting call is taken out and settled now, a
  // running one is cut short (its completion settles it).
  void Abort(uint64_t id);
  // Cuts short every call queued or running now; they still begin and end
  // in order, each failing at once.
  void CancelAll();
  // Environment teardown: cuts short what runs, takes back from the pool
  // what has not started there, and drops what waits; nothing begins any
  // more. Idempotent; the calls' completions no longer report here.
  void TearDown();

  bool Empty() const { return waiting_.empty() && running_.empty(); }
  // The plan of the last queued or running call that has one.
  std::optional<ConnectPlan> LastPlan() const;

 private:
  struct Waiting {
    uint64_t id;
    std::unique_ptr<QueuedCall> call;
  };
  struct Running {
    std::shared_ptr<CallCancel> cancel;
    std::optional<ConnectPlan> plan;
    // Alive while the entry is: a call ends (and its entry goes) before it
    // is destroyed, except after TearDown, which is the last use.
    QueuedCall* call;
  };

  void pump();
  void ended(uint64_t id);

  const bool serial_;
  const std::function<void()> onChange_;
  uint64_t nextId_ = 1;
  bool pumping_ = false;
  bool tornDown_ = false;
  std::deque<Waiting> waiting_;
  std::map<uint64_t, Running> running_;
};

}  // namespace gwbind
