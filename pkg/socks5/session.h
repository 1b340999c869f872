// The front-ends: one accepted connection of the proxy, read until it names
// a destination (a SOCKS5 CONNECT, or an HTTP CONNECT when the server takes
// those too), turned into a ProxyRequest with a Replier in its protocol and
// handed to the handler. Both protocols share the guards here: the caller's
// negotiation deadline, the credentials with their guessing brake, and the
// first-byte sniff that tells them apart.
#pragma once

#include <functional>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::socks5 {

struct Server;
class Handler;

// Serves `c` on the calling thread. `handshakeDone` is called once the
// request has been read, before the handler routes and relays; `relaying`
// when the handler says its relay has begun (Replier::Relaying). Returns
// what ended the session (for the log); the caller closes `c`.
Err ServeSession(Server& s, Handler& h, const net::ConnPtr& c,
                 const std::function<Err()>& handshakeDone, const std::function<void()>& relaying);

}  // namespace gw::socks5
