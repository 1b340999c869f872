#include "internal/base/page_buffer.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/no_destroy.h"
#include "internal/base/os_memory.h"

namespace gw::base {
namespace {

// Freed blocks by size. The sizes in use are few (a relay's two buffer
// sizes), so a short list is searched.
struct Cache {
  std::mutex mu;
  struct Slot {
    size_t size;
    std::vector<char*> blocks;
  };
  std::vector<Slot> slots;  // guarded by mu

  Slot& slotFor(size_t size) {
    for (Slot& s : slots) {
      if (s.size == size) return s;
    }
    slots.push_back(Slot{size, {}});
    slots.back().blocks.reserve(PageBuffer::kCachedPerSize);
    return slots.back();
  }
};

// Never destroyed: buffers may be given back by threads still running while
// the process exits.
Cache& TheCache() {
  static NoDestroy<Cache> c;
  return *c;
}

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer PageBuffer::Take(size_t size) {
  if (size == 0) return PageBuffer();
  {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    auto& blocks = c.slotFor(size).blocks;
    if (!blocks.empty()) {
      char* p = blocks.back();
      blocks.pop_back();
      return PageBuffer(p, size);
    }
  }
  void* p = os::AllocPages(size);
  if (!p) return PageBuffer();
  return PageBuffer(static_cast<char*>(p), size);
}

void PageBuffer::Reset() {
  char* p = std::exchange(data_, nullptr);
  size_t size = std::exchange(size_, 0);
  if (!p) return;
  {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    auto& blocks = c.slotFor(size).blocks;
    if (blocks.size() < kCachedPerSize) {
      blocks.push_back(p);
      return;
    }
  }
  os::FreePages(p, size);
}

size_t PageBuffer::CachedForTest(size_t size) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.slotFor(size).blocks.size();
}

}  // namespace gw::base
