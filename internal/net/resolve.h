// Address resolution and printing.
//
// All functions are thread-safe; they block for the system resolver.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/net/socket_api.h"

namespace gw::net {

// IPv4-only resolution of "host:port". A name is looked up and its first IPv4
// result used; a host with no IPv4 address fails (an IPv6 literal included:
// "address ::1: no suitable address found"). An empty host means every local
// address (INADDR_ANY). The port is decimal or a service name of the services
// table, looked up for TCP or UDP ("lookup tcp/nosuch: unknown port").
Err ResolveTCP4Addr(const std::string& hostport, sockaddr_in* out);
Err ResolveUDP4Addr(const std::string& hostport, sockaddr_in* out);

// The same for either family: an IPv6 literal ("[::1]:1080", a zone as
// "[fe80::1%eth0]:1080") is taken as it is, except that an IPv4-mapped one
// (::ffff:a.b.c.d) becomes its IPv4 address; a name gives its first address
// of either family, in the resolver's order. An empty host is still
// INADDR_ANY: every address of both families is asked for as "[::]:port".
// Errors as above, and "address HOSTPORT: unknown zone".
Err ResolveTCPAddr(const std::string& hostport, sockaddr_storage* out);
Err ResolveUDPAddr(const std::string& hostport, sockaddr_storage* out);

// Parses "ip:port" with an IPv4 literal or a bracketed IPv6 literal; no name
// lookup, decimal port only. *len receives the size of the filled address.
Err ParseIPPort(const std::string& hostport, sockaddr_storage* out, socklen_t* len);

// "1.2.3.4:80", "[::1]:80" (a zone as "[fe80::1%eth0]:80"); "" for null.
std::string SockaddrToString(const sockaddr* sa);

// Size of the address structure for sa's family.
socklen_t SockaddrLen(const sockaddr* sa);

}  // namespace gw::net
