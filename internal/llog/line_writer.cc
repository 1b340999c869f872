#include "internal/llog/line_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/base/no_destroy.h"
#include "internal/base/os_io.h"
#include "internal/base/thread.h"
#include "internal/llog/escape.h"

namespace gw::llog {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How many different repeating lines are tracked at once; lines beyond that
// pass unlimited (the queue bound still holds).
constexpr size_t kMaxTracked = 1024;

// How long process exit waits for queued lines, and then for the writer.
constexpr std::chrono::milliseconds kExitFlush{2000};
constexpr std::chrono::milliseconds kExitJoin{200};

class StderrOutput final : public LineOutput {
 public:
  void Write(const LogLine& l) override {
    char prefix[32];
    std::time_t t = std::chrono::system_clock::to_time_t(l.time);
    std::tm tm = base::os::LocalTime(t);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = prefix;
    line += LevelTag(l.level);
    line += l.message;
    if (line.back() != '\n') line += '\n';
    // Only one writer thread calls this, except when it could not start.
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      long n = base::os::WriteStderr(p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

struct Repeat {
  int level = kLevelUntagged;
  std::string message;
  SteadyClock::time_point windowStart;
  int count = 0;      // lines of this window, passed or held
  uint64_t held = 0;  // lines of this window held back
};

// Starts the one writer thread, through the engine's thread facility like
// every other; fails instead of throwing.
bool StartWriterThread(base::Thread* out, void (*run)()) {
  return base::Thread::Start(run, base::kConnThreadStack, out) == nullptr;
}

class Writer {
 public:
  static Writer& Get() {
    static base::NoDestroy<Writer> w;  // threads log until exit
    return *w;
  }

  void Enqueue(int level, std::string message) {
    LogLine line{level, std::move(message), std::chrono::system_clock::now()};
    std::unique_lock<std::mutex> lock(mu_);
    if (!admitLocked(line, SteadyClock::now())) return;
    if (state_ == State::kNotStarted) startLocked();
    if (state_ != State::kRunning) {
      // No writer (none could start, or the process is exiting): write here.
      std::shared_ptr<LineOutput> out = output_;
      lock.unlock();
      WriteTo(*out, line);
      return;
    }
    pushLocked(std::move(line));
  }

  void SetOutput(std::shared_ptr<LineOutput> out) {
    std::lock_guard<std::mutex> lock(mu_);
    output_ = out ? std::move(out) : StderrLineOutput();
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ != State::kRunning) return true;
    uint64_t target = pushed_;
    wake_.notify_one();
    return drained_.wait_for(lock, timeout, [&] { return written_ >= target; });
  }

  void AtExit() {
    bool done = Flush(kExitFlush);
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ != State::kRunning) return;
    state_ = State::kStopping;
    wake_.notify_one();
    // A writer stuck in a write to a full pipe is left behind: exit must not hang on it.
    if (done && stopped_.wait_for(lock, kExitJoin, [&] { return writerEnded_; })) {
      lock.unlock();
      thread_.Join();
    }
    // Otherwise the writer is left as it is: the Writer is never destroyed,
    // so nothing joins it on the way out.
  }

 private:
  friend class base::NoDestroy<Writer>;
  enum class State { kNotStarted, kRunning, kNoThread, kStopping };

  Writer() : output_(StderrLineOutput()) {}

  static void WriteTo(LineOutput& out, const LogLine& line) {
    try {
      out.Write(line);
    } catch (...) {
      // An output that throws loses the line; logging must never throw.
    }
  }

  void startLocked() {
    if (!StartWriterThread(&thread_, [] { Get().run(); })) {
      state_ = State::kNoThread;
      return;
    }
    state_ = State::kRunning;
    std::atexit([] { Get().AtExit(); });
  }

  void pushLocked(LogLine line) {
    if (queue_.size() >= kQueueMaxLines || queuedBytes_ + line.message.size() > kQueueMaxBytes) {
      ++dropped_;
      return;
    }
    queuedBytes_ += line.message.size();
    queue_.push_back(std::move(line));
    ++pushed_;
    if (queue_.size() == 1) wake_.notify_one();
  }

  // Counts the line against its repeat window; false when it is held back.
  bool admitLocked(const LogLine& line, SteadyClock::time_point now) {
    std::string key = std::to_string(line.level) + ':' + line.message;
    auto it = repeats_.find(key);
    if (it == repeats_.end()) {
      if (repeats_.size() >= kMaxTracked) {
        sweepLocked(now);
        // Lines seen once make room for those that may repeat.
        if (repeats_.size() >= kMaxTracked) {
          std::erase_if(repeats_, [](const auto& kv) { return kv.second.count <= 1; });
        }
        if (repeats_.size() >= kMaxTracked) return true;
      }
      Repeat r{line.level, line.message, now, 1, 0};
      repeats_.emplace(std::move(key), std::move(r));
      return true;
    }
    Repeat& r = it->second;
    if (now - r.windowStart >= kRepeatWindow) {
      summaryLocked(r);
      r.windowStart = now;
      r.count = 0;
    }
    if (++r.count <= kRepeatBurst) return true;
    ++r.held;
    return false;
  }

  void summaryLocked(Repeat& r) {
    if (r.held == 0) return;
    LogLine s{r.level, r.message + " repeated " + std::to_string(r.held) + " times",
              std::chrono::system_clock::now()};
    r.held = 0;
    if (state_ == State::kRunning) pushLocked(std::move(s));
  }

  // Sums up and forgets every window that has passed.
  void sweepLocked(SteadyClock::time_point now) {
    for (auto it = repeats_.begin(); it != repeats_.end();) {
      if (now - it->second.windowStart < kRepeatWindow) {
        ++it;
        continue;
      }
      summaryLocked(it->second);
      it = repeats_.erase(it);
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty() && dropped_ == 0) {
        if (state_ == State::kStopping) break;
        // Held lines are summed up once their window has passed, also
        // when nothing else is logged.
        if (repeats_.empty()) {
          wake_.wait(lock);
        } else {
          wake_.wait_for(lock, kRepeatWindow);
        }
      }
      sweepLocked(SteadyClock::now());
      std::deque<LogLine> batch;
      batch.swap(queue_);
      queuedBytes_ = 0;
      uint64_t dropped = std::exchange(dropped_, 0);
      std::shared_ptr<LineOutput> out = output_;
      lock.unlock();
      for (const LogLine& l : batch) WriteTo(*out, l);
      if (dropped > 0) {
        WriteTo(*out, LogLine{kLevelUntagged, "llog: dropped " + std::to_string(dropped) + " lines",
                              std::chrono::system_clock::now()});
      }
      lock.lock();
      written_ += batch.size();
      drained_.notify_all();
    }
    writerEnded_ = true;
    stopped_.notify_all();
  }

  std::mutex mu_;                    // guards everything below
  std::condition_variable wake_;     // the writer waits for lines
  std::condition_variable drained_;  // Flush waits for the writer
  std::condition_variable stopped_;  // exit waits for the writer to end
  State state_ = State::kNotStarted;
  base::Thread thread_;
  bool writerEnded_ = false;
  std::deque<LogLine> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;  // since the last report
  uint64_t pushed_ = 0;   // lines ever queued
  uint64_t written_ = 0;  // lines ever handed to an output
  std::unordered_map<std::string, Repeat> repeats_;
  std::shared_ptr<LineOutput> output_;
};

}  // namespace

std::shared_ptr<LineOutput> StderrLineOutput() {
  static const base::NoDestroy<std::shared_ptr<LineOutput>> out(std::make_shared<StderrOutput>());
  return *out;
}

const char* LevelTag(int level) {
  switch (level) {
    case kLevelUntagged:
      return "";
    case 0:
      return "[  DEBUG   ] ";
    case 1:
      return "[   INFO   ] ";
    case 2:
      return "[   WARN   ] ";
    default:
      return "[  ERROR!  ] ";
  }
}

void EnqueueLine(int level, std::string message) {
  Writer::Get().Enqueue(level, EscapeLine(message));
}

void SetLineOutput(std::shared_ptr<LineOutput> out) { Writer::Get().SetOutput(std::move(out)); }

bool FlushLines(std::chrono::milliseconds timeout) { return Writer::Get().Flush(timeout); }

}  // namespace gw::llog
