// A tee of standard error for the SOCKS5 server's untagged log lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/llog/log.h"

namespace gw::socks5::testing {

// Copies everything written to standard error into memory while it lives,
// and passes it on to the real standard error (sanitizer reports stay
// visible).
class StderrTee {
 public:
  StderrTee() {
    saved_ = ::dup(STDERR_FILENO);
    int p[2];
    if (saved_ < 0 || ::pipe2(p, O_CLOEXEC) != 0) return;
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    readFd_ = p[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        (void)!::write(saved_, buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StderrTee() {
    (void)llog::Flush();                             // lines are written by the logger's own thread
    if (saved_ >= 0) ::dup2(saved_, STDERR_FILENO);  // closes the pipe's write end
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) ::close(readFd_);
    if (saved_ >= 0) ::close(saved_);
  }
  StderrTee(const StderrTee&) = delete;
  StderrTee& operator=(const StderrTee&) = delete;

  // Waits up to `limit` for a line of the line logger whose text after the
  // date-and-time prefix is `text`.
  bool WaitLine(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return hasLine(text); });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  bool hasLine(const std::string& text) const {
    static constexpr size_t kPrefix = sizeof "2006/01/02 15:04:05 " - 1;
    size_t start = 0;
    while (start < text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = text_.substr(start, end - start);
      if (line.size() >= kPrefix && line.compare(kPrefix, std::string::npos, text) == 0) {
        return true;
      }
      start = end + 1;
    }
    return false;
  }

  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace gw::socks5::testing
