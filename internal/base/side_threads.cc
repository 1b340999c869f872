#include "internal/base/side_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/base/completion.h"
#include "internal/base/thread.h"

namespace gw::base {

namespace {

// A stack above the poolable size: such a thread ends when its loop returns
// instead of waiting to run a connection.
constexpr size_t kSideStack = kConnThreadStack + 64 * 1024;

}  // namespace

struct SideThreads::State {
  struct Job {
    uint64_t id;
    std::function<void()> fn;
  };

  const size_t maxThreads;
  const std::chrono::milliseconds idle;
  const std::function<void()> whenIdle;
  std::mutex mu;
  std::condition_variable cv;     // a job came, or the object went
  std::condition_variable ended;  // a thread left loop()
  std::deque<Job> queue;          // guarded by mu; never longer than the threads to take it
  uint64_t nextId = 0;            // guarded by mu
  size_t threads = 0;             // guarded by mu
  size_t waiting = 0;             // guarded by mu; threads waiting for a job
  bool gone = false;              // guarded by mu

  State(size_t max, std::chrono::milliseconds idleTime, std::function<void()> idleFn)
      : maxThreads(max), idle(idleTime), whenIdle(std::move(idleFn)) {}

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    bool worked = false;
    for (;;) {
      if (queue.empty() && worked && whenIdle) {
        lock.unlock();
        whenIdle();
        lock.lock();
        worked = false;
        continue;
      }
      if (queue.empty()) {
        ++waiting;
        bool got = cv.wait_for(lock, idle, [&] { return !queue.empty() || gone; });
        --waiting;
        if (!got || queue.empty()) break;
      }
      std::function<void()> fn = std::move(queue.front().fn);
      queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      worked = true;
      lock.lock();
    }
    --threads;
    ended.notify_all();
  }

  // Queues `fn` for a waiting thread or a new one; false when neither.
  static bool Hand(const std::shared_ptr<State>& self, std::function<void()>& fn) {
    std::unique_lock<std::mutex> lock(self->mu);
    if (self->gone) return false;
    uint64_t id = self->nextId++;
    if (self->waiting > self->queue.size()) {
      self->queue.push_back(Job{id, std::move(fn)});
      lock.unlock();
      self->cv.notify_one();
      return true;
    }
    if (self->threads >= self->maxThreads) return false;
    ++self->threads;
    // Queued first: the new thread takes it, or one that came free meanwhile.
    self->queue.push_back(Job{id, std::move(fn)});
    lock.unlock();
    if (!Thread::StartDetached([self] { self->loop(); }, kSideStack)) return true;
    lock.lock();
    --self->threads;
    self->ended.notify_all();
    auto it = std::find_if(self->queue.begin(), self->queue.end(),
                           [id](const Job& j) { return j.id == id; });
    if (it == self->queue.end()) return true;  // another thread took it after all
    fn = std::move(it->fn);
    self->queue.erase(it);
    return false;
  }
};

SideThreads::SideThreads(size_t maxThreads, std::chrono::milliseconds idle,
                         std::function<void()> whenIdle)
    : state_(std::make_shared<State>(std::max<size_t>(maxThreads, 1), idle, std::move(whenIdle))) {}

SideThreads::~SideThreads() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->gone = true;
  }
  state_->cv.notify_all();
  // Work and the idle hook may refer to what the owner destroys next, so no
  // thread may still be running them once the owner's destructor returns.
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

bool SideThreads::RunAndWait(const std::function<void()>& fn) {
  auto done = std::make_shared<Completion>();
  std::function<void()> job = [&fn, done] {
    fn();
    done->Set();
  };
  if (!State::Hand(state_, job)) return false;
  done->Wait();
  return true;
}

bool SideThreads::Post(std::function<void()>& fn) { return State::Hand(state_, fn); }

size_t SideThreads::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

}  // namespace gw::base
