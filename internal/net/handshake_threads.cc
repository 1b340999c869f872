/*
 * Builds the process's one set on the first call and returns that same object ever after.
 */
#include "internal/net/handshake_threads.h"

#include <chrono>

#include "internal/net/tls.h"

namespace gw::net {

base::SideThreads& HandshakeThreads() {
  static base::SideThreads threads(32, std::chrono::seconds(1), [] { ReleaseTlsThreadState(); });
  return threads;
}

}  // namespace gw::net
