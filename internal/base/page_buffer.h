// Large I/O buffers taken straight from the system instead of the heap.
//
// A relay's bulk buffer (tens to hundreds of KiB) freed into glibc's heap
// stays there: the heap's adaptive threshold soon serves blocks this large
// from the arena of the thread that asked, and with a thread per connection
// there are as many arenas as the process may have (eight per CPU). Each
// arena then holds freed buffers that only its own threads reuse, and the
// process's resident memory creeps up under load and stays up once the load
// has gone. Mapped pages go back to the system when released; a few are kept
// for reuse, so that a run of bulk connections does not map and unmap (and
// flush every CPU's TLB) for each one.
#pragma once

#include <cstddef>

namespace gw::base {

// Owns one mapped block; movable, not copyable. Thread rules: one object is
// used by one thread at a time; Take and the destructor are safe from any
// thread at once.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { Reset(); }

  // A block of `size` bytes (a multiple of the page size is best), reused
  // from the cache or newly mapped; empty when the system refuses memory.
  // Its bytes are not cleared.
  static PageBuffer Take(size_t size);

  // Gives the block back (to the cache, or unmapped when the cache is full).
  void Reset();

  char* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

  // How many blocks the cache keeps at most, of each size, and how many it
  // holds now (for tests).
  static constexpr size_t kCachedPerSize = 8;
  static size_t CachedForTest(size_t size);

 private:
  PageBuffer(char* data, size_t size) : data_(data), size_(size) {}

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace gw::base
