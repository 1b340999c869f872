// In-memory streams for the fuzz targets.
//
// ScriptedReader hands out the fuzzer's bytes in chunk sizes picked by one
// selector byte, and records how far the code under test asked to read, so a
// target can check that a parser never asks for a byte behind its message.
// ScriptedConn puts a Conn around it whose writes go to a callback (or are
// dropped) and may be made to fail.
//
// Contract checks that every target shares are made right here and abort:
// a Read of zero bytes, and any Read after the stream's end was reported.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::fuzz {

// Aborts; libFuzzer keeps the input that got here as a crash.
[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::gw::fuzz::CheckFailed(__FILE__, __LINE__, #cond))

// Error texts equal (both null counts as equal).
inline bool SameErr(const Err& a, const Err& b) {
  return (a == nullptr) == (b == nullptr) && ErrText(a) == ErrText(b);
}

// The read size limit of the i-th Read call. Selector 0 means "no limit",
// so a plain message with a zero byte in front reads in one go; any other
// value walks its own bits three at a time through the table, which mixes
// one-byte reads with short and long ones.
inline size_t ChunkLimit(uint8_t selector, size_t i) {
  static constexpr size_t kLimits[8] = {SIZE_MAX, 1, 2, 3, 5, 8, 64, 1};
  const unsigned shift = static_cast<unsigned>((i * 3) % 8);
  const auto rot = static_cast<uint8_t>((selector >> shift) | (selector << ((8 - shift) % 8)));
  return kLimits[rot & 7];
}

class ScriptedReader : public net::Reader {
 public:
  // `end` is what a Read returns once the bytes are used up: net::ErrEOF()
  // for an orderly end, or another error (a deadline) for a failing stream.
  ScriptedReader(std::span<const uint8_t> data, uint8_t chunkSelector, Err end = net::ErrEOF())
      : data_(data), selector_(chunkSelector), end_(std::move(end)) {}

  net::ReadResult Read(void* buf, size_t len) override {
    FUZZ_CHECK(len > 0);
    FUZZ_CHECK(!endReported_);
    askedEnd_ = std::max(askedEnd_, consumed_ + len);
    if (consumed_ == data_.size()) {
      endReported_ = true;
      return {0, end_};
    }
    size_t n = std::min({len, ChunkLimit(selector_, reads_++), data_.size() - consumed_});
    std::memcpy(buf, data_.data() + consumed_, n);
    consumed_ += n;
    return {n, nullptr};
  }

  // Bytes handed out so far.
  size_t Consumed() const { return consumed_; }
  // The furthest stream offset any Read asked for (offset + len).
  size_t AskedEnd() const { return askedEnd_; }
  // True once a Read has returned the end error.
  bool EndReported() const { return endReported_; }
  size_t Size() const { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
  uint8_t selector_;
  Err end_;
  size_t consumed_ = 0;
  size_t askedEnd_ = 0;
  size_t reads_ = 0;
  bool endReported_ = false;
};

// A connection over a ScriptedReader. Writes are passed to `onWrite` when
// set; with `writeErr` set every write fails with it instead.
class ScriptedConn : public net::Conn {
 public:
  using WriteHook = std::function<void(const uint8_t*, size_t)>;

  ScriptedConn(std::span<const uint8_t> data, uint8_t chunkSelector, Err writeErr = nullptr,
               WriteHook onWrite = nullptr)
      : in_(data, chunkSelector), writeErr_(std::move(writeErr)), onWrite_(std::move(onWrite)) {}

  net::ReadResult Read(void* buf, size_t len) override { return in_.Read(buf, len); }
  Err Write(const void* buf, size_t len) override {
    ++writes_;
    if (writeErr_) return writeErr_;
    if (onWrite_) onWrite_(static_cast<const uint8_t*>(buf), len);
    return nullptr;
  }
  Err CloseWrite() override { return nullptr; }
  Err Close() override { return nullptr; }
  std::string LocalAddr() const override { return "127.0.0.1:1080"; }
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }
  Err SetDeadline(net::Deadline) override { return nullptr; }
  Err SetReadDeadline(net::Deadline) override { return nullptr; }
  Err SetWriteDeadline(net::Deadline) override { return nullptr; }

  const ScriptedReader& In() const { return in_; }
  // Write calls made, failed ones included.
  size_t Writes() const { return writes_; }

 private:
  ScriptedReader in_;
  Err writeErr_;
  WriteHook onWrite_;
  size_t writes_ = 0;
};

}  // namespace gw::fuzz
