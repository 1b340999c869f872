// The process's side threads for TLS set-ups (see base::SideThreads): at most
// 32, each ending after a second without work, and each freeing its OpenSSL
// per-thread state before it waits, so that no thread holds it idle.
#pragma once

#include "internal/base/side_threads.h"

namespace gw::net {

base::SideThreads& HandshakeThreads();

}  // namespace gw::net
