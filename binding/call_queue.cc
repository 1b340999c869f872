#include "binding/call_queue.h"

#include <algorithm>
#include <utility>

namespace gwbind {

CallQueue::CallQueue(bool serial, std::function<void()> onChange)
    : serial_(serial), onChange_(std::move(onChange)) {}

uint64_t CallQueue::Push(std::unique_ptr<QueuedCall> call) {
  bool wasEmpty = Empty();
  uint64_t id = nextId_++;
  waiting_.push_back(Waiting{id, std::move(call)});
  if (wasEmpty && onChange_) onChange_();
  pump();
  return id;
}

void CallQueue::pump() {
  if (pumping_ || tornDown_) return;  // the outer pump goes on
  pumping_ = true;
  // Keeps this queue alive while calls end inside Begin.
  auto hold = shared_from_this();
  while (!tornDown_ && !waiting_.empty() && (!serial_ || running_.empty())) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    running_.emplace(next.id, Running{next.call->cancel, next.call->plan, next.call.get()});
    std::weak_ptr<CallQueue> weak = hold;
    QueuedCall* call = next.call.get();
    call->Begin(std::move(next.call), [weak, id = next.id] {
      if (auto queue = weak.lock()) queue->ended(id);
    });
  }
  pumping_ = false;
  if (Empty() && onChange_) onChange_();
}

void CallQueue::ended(uint64_t id) {
  running_.erase(id);
  pump();
}

void CallQueue::Abort(uint64_t id) {
  auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
  if (it != waiting_.end()) {
    // Taken out before Abandon, so code run from there no longer finds the call queued.
    std::unique_ptr<QueuedCall> call = std::move(it->call);
    waiting_.erase(it);
    call->Abandon();
    if (Empty() && onChange_) onChange_();
    return;
  }
  auto run = running_.find(id);
  if (run != running_.end() && run->second.cancel) run->second.cancel->Cancel();
}

void CallQueue::CancelAll() {
  for (auto& [id, run] : running_) {
    if (run.cancel) run.cancel->Cancel();
  }
  for (auto& w : waiting_) {
    if (w.call->cancel) w.call->cancel->Cancel();
  }
}

void CallQueue::TearDown() {
  if (tornDown_) return;
  tornDown_ = true;
  CancelAll();
  // Node waits for every piece of pool work before the environment goes,
  // so work not yet started is taken back instead of run to no purpose.
  for (auto& [id, run] : running_) run.call->Unqueue();
  running_.clear();
  // Their Promises are never settled: the environment is ending.
  waiting_.clear();
}

std::optional<ConnectPlan> CallQueue::LastPlan() const {
  // Newest first: with connect 1 running and disconnect 2 waiting, the plan of 2 is returned.
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    if (it->call->plan) return it->call->plan;
  }
  // Serial queues run one call at a time, so the running ones come first.
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
    if (it->second.plan) return it->second.plan;
  }
  return std::nullopt;
}

}  // namespace gwbind
