// A logger for tests that keeps every admitted line in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/llog/log.h"

namespace gw::test {

// Stores each admitted line, already formatted, in a vector under a mutex, so that threads of the
// code under test can log while the test reads. Log drops lines below the level given at
// construction, whereas Untagged skips that check. Has and Count match whole lines, never parts,
// against the copy that Lines takes.
class CaptureLogger : public llog::Logger {
 public:
  explicit CaptureLogger(llog::LogLevel level = llog::kLevelDebug) : level_(level) {}
  bool Enabled(llog::LogLevel which) const override { return level_ <= which; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    // The loop keeps the returned copy alive, and the mutex is no longer held while comparing.
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  // Untagged lines are kept as they are, at every level.
  void Untagged(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 protected:
  void Log(llog::LogLevel which, const char* fmt, std::initializer_list<llog::Arg> args) override {
    if (!Enabled(which)) return;
    // Formatted before locking, so that threads wait for each other only during the append.
    std::string line = llog::Format(fmt, args);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  llog::LogLevel level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gw::test
