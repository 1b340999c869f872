#include "internal/net/handshake_threads.h"

#include <chrono>

#include "internal/base/no_destroy.h"
#include "internal/net/tls.h"

namespace gw::net {

// Never destroyed: a handshake may still be handed over while the process exits.
base::SideThreads& HandshakeThreads() {
  static base::NoDestroy<base::SideThreads> threads(32, std::chrono::seconds(1),
                                                    [] { ReleaseTlsThreadState(); });
  return *threads;
}

}  // namespace gw::net
