// A process-wide object that is built on first use and never destroyed.
//
// Engine threads may still run while the process exits (a Node.js app calls
// process.exit() with tunnels open), and exit() runs static destructors
// under them. Anything those threads can reach, such as thread pools, caches,
// the logger and shared error values, lives in a NoDestroy so that it stays
// valid until the last instruction of the process.
#pragma once

#include <new>
#include <utility>

namespace gw::base {

// Holds a T in static storage of its own. Declare it as a function-local
// static: `static NoDestroy<Cache> cache; return *cache;`. Thread rules are
// the T's own; construction is the thread-safe one of a local static. A T
// with a private constructor names NoDestroy<T> a friend.
template <typename T>
class NoDestroy {
 public:
  template <typename... Args>
  explicit NoDestroy(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Deliberately does not destroy the T.
  ~NoDestroy() = default;
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;

  T& operator*() { return *ptr(); }
  T* operator->() { return ptr(); }
  const T& operator*() const { return *ptr(); }
  const T* operator->() const { return ptr(); }

 private:
  T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* ptr() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace gw::base
