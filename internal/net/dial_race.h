// Connecting to a name with several addresses: the attempts race (RFC 8305).
//
// A name often has an IPv6 and an IPv4 address, and one family may be broken
// on the way to it: a route that fails at once, or one that swallows the SYN
// until the kernel gives up minutes later. Walking the addresses one after
// another spends the whole deadline on the first bad one. Instead attempts
// start one after another, each `stagger` after the previous one began (at
// once when the previous one failed), stay in flight together, and the first
// to connect wins.
//
// Everything runs on the calling thread: non-blocking connects and one poll()
// over all of them. Thread-safe; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "internal/net/conn.h"
#include "internal/net/socket_api.h"
#include "internal/net/sockutil.h"

namespace gw::net {

// The error of a race given up because the client it was for left.
const Err& ErrClientLeft();

// How long a dial gives one attempt before it starts the next beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The order in which a dial tries the addresses of `list` (a getaddrinfo
// result, walked along ai_next; null is an empty list): families alternate,
// starting with the family of the first address, and each family keeps the
// resolver's order; once one runs out the rest follow as they came. The
// first address stays first, so a single-family list is unchanged.
std::vector<const addrinfo*> InterleaveFamilies(const addrinfo* list);

// Connects to one of `addrs` (non-empty, pointing into a list the caller
// keeps alive), attempted in that order as described above. The first
// connection wins: *out gets its non-blocking socket and *winner its index;
// the attempts still in flight are closed before returning.
//
// `deadline`, when set, bounds the whole race; attempts still in flight then
// fail with ErrTimeout(), and none starts after it passed. When none
// connects, the result is the error of addrs[0], as a one-by-one walk would
// report it: "connect: connection refused", "socket: ...", ErrTimeout(). The
// caller names the address.
//
// `clientFd`, when not -1, is the socket of the client the connection is
// for; the caller keeps it open throughout. Once that client has gone (a
// reset, or a shutdown on this side, which is how a session is closed to
// make room), the race stops at once with ErrClientLeft(). So it does when
// the client's stream ends with none of its bytes unread, if `endIsGone`:
// TCP cannot tell a client that closed from one that only ended its
// sending side, so the caller says whether such a client has anything left
// to wait for. Bytes the client sends meanwhile are left for the relay; a
// client that ended its side after some, ends nothing.
Err RaceConnect(const std::vector<const addrinfo*>& addrs, Deadline deadline,
                std::chrono::milliseconds stagger, sockutil::UniqueFd* out, size_t* winner,
                int clientFd = -1, bool endIsGone = false);

}  // namespace gw::net
