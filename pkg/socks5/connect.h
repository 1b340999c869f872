// The CONNECT step as values. What a front-end (SOCKS5 or HTTP CONNECT)
// makes of one client connection:
// the destination asked for, the bytes already read behind the request, and
// how to answer the client in its own protocol. The router decides a route
// from the request and the front-end's replier turns the outcome into the
// protocol's reply; one table says which reply each outcome gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::socks5 {

enum class FrontEnd {
  kSocks5,
  kHttpConnect,
  kHttp,  // a plain HTTP request in absolute form, forwarded
};

// "socks5", "http-connect" or "http".
const char* FrontEndName(FrontEnd f);

struct ProxyRequest {
  FrontEnd frontEnd = FrontEnd::kSocks5;
  uint8_t Atyp = 0;  // kATYPIPv4, kATYPDomain or kATYPIPv6
  std::string Host;  // address text or name, without brackets
  uint16_t Port = 0;
  // Bytes the client sent behind its request; they belong to the stream.
  std::string Early;
  // The client's "ip:port".
  std::string Client;
  // The client's socket (-1: none), open while the request is served: a
  // direct dial watches it and gives up once the client has gone.
  int ClientFd = -1;
  // Empty: the stream from the client ends when the client ends it.
  // Otherwise it ends by its own framing (a forwarded request's body): of
  // each run of bytes read from the client after Early, how many belong to
  // it; what follows is dropped.
  std::function<size_t(const char* data, size_t n)> UpUntil;

  // "host:port", or "[host]:port" for a host holding a colon.
  std::string Address() const;
};

// How the router ended a request.
enum class RouteOutcome {
  kConnected,    // a stream to the destination is open
  kSelfConnect,  // the destination is this proxy itself
  kBlocked,      // the destination is on the block list
  kNoRoute,      // no gateway in use and direct connections are off
  kDialFailed,   // the tunnel or the direct connection could not be opened
};

// The reply each outcome gets, in each protocol.
struct OutcomeReply {
  uint8_t socksRep;
  int httpStatus;
};
OutcomeReply ReplyFor(RouteOutcome outcome);

// Answers one request in the front-end's protocol. Used once, on the
// connection's thread.
class Replier {
 public:
  virtual ~Replier() = default;
  // Writes the reply for `outcome`. With kConnected, `bound` is the local
  // "ip:port" of the stream opened (SOCKS5 reports it); a bound address that
  // cannot be expressed makes the reply a failure and returns an error.
  virtual Err Reply(RouteOutcome outcome, const std::string& bound) = 0;
  // The relay has begun: from now on the session is not closed to make room
  // for a newer one. Until then (a dial in flight included) it may be, which
  // closes the client's connection.
  virtual void Relaying() = 0;
};

}  // namespace gw::socks5
