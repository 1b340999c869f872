// Test doubles of the SOCKS5 tests: a scripted in-memory connection that
// counts what was read and keeps every write apart, and a tee of standard
// error for the server's untagged log lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/llog/log.h"
#include "internal/net/conn.h"

namespace gw::socks5::testing {

using Bytes = std::vector<uint8_t>;

// Bytes from a list of byte values and strings: B({5, 1, 0}), B({3}, "abc").
inline Bytes B(std::initializer_list<int> head, const std::string& tail = "",
               std::initializer_list<int> more = {}) {
  Bytes out;
  for (int v : head) out.push_back(static_cast<uint8_t>(v));
  out.insert(out.end(), tail.begin(), tail.end());
  for (int v : more) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The parts joined: Cat(a, b, c).
template <class... More>
Bytes Cat(Bytes a, const More&... more) {
  (a.insert(a.end(), more.begin(), more.end()), ...);
  return a;
}

// Single-threaded scripted connection. Reads hand out at most `chunk` bytes
// at a time, then ErrEOF; writes are recorded one entry per Write call.
class FakeConn : public net::Conn {
 public:
  explicit FakeConn(Bytes in = {}, size_t chunk = SIZE_MAX) : in_(std::move(in)), chunk_(chunk) {}

  net::ReadResult Read(void* buf, size_t len) override {
    if (consumed == in_.size()) return {0, net::ErrEOF()};
    size_t n = std::min({len, chunk_, in_.size() - consumed});
    std::memcpy(buf, in_.data() + consumed, n);
    consumed += n;
    return {n, nullptr};
  }
  Err Write(const void* buf, size_t len) override {
    if (writeErr) return writeErr;
    auto* p = static_cast<const uint8_t*>(buf);
    writes.emplace_back(p, p + len);
    return nullptr;
  }
  Err CloseWrite() override { return nullptr; }
  Err Close() override {
    ++closes;
    return nullptr;
  }
  std::string LocalAddr() const override { return local; }
  std::string RemoteAddr() const override { return remote; }
  Err SetDeadline(net::Deadline) override { return nullptr; }
  Err SetReadDeadline(net::Deadline) override { return nullptr; }
  Err SetWriteDeadline(net::Deadline) override { return nullptr; }

  // Everything written, joined.
  Bytes Written() const {
    Bytes all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  size_t consumed = 0;
  std::vector<Bytes> writes;
  Err writeErr;
  int closes = 0;
  std::string local = "127.0.0.1:5555";
  std::string remote = "127.0.0.1:1";

 private:
  Bytes in_;
  size_t chunk_;
};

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
