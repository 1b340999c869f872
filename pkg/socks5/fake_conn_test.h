// Test doubles of the SOCKS5 tests: a scripted in-memory connection that
// counts what was read and keeps every write apart.
#pragma once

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

}  // namespace gw::socks5::testing
