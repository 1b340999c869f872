// HTTP CONNECT beside SOCKS5 on one port: a connection whose first byte is
// not the SOCKS version is read as an HTTP request head.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "pkg/socks5/http_body.h"

namespace gw::socks5 {

// The largest request head accepted, blank line included.
inline constexpr size_t kHttpHeadMax = 8 * 1024;
// How long a client may take to send its whole request head.
inline constexpr std::chrono::seconds kHttpHeadTimeout{10};

// Status codes the proxy answers with.
inline constexpr int kHttpOK = 200;
inline constexpr int kHttpBadRequest = 400;
inline constexpr int kHttpForbidden = 403;
inline constexpr int kHttpMethodNotAllowed = 405;
inline constexpr int kHttpProxyAuthRequired = 407;
inline constexpr int kHttpRequestTimeout = 408;
inline constexpr int kHttpHeadTooLarge = 431;
inline constexpr int kHttpBadGateway = 502;
inline constexpr int kHttpServiceUnavailable = 503;

// A CONNECT request, or a request in absolute form to forward, that passed
// every check.
struct HttpConnectRequest {
  uint8_t Atyp = 0;  // the SOCKS address type the host would have
  std::string Host;  // without brackets
  uint16_t Port = 0;
  // A request in absolute form ("GET http://host/path HTTP/1.1", any method)
  // to forward: Head is it in origin form, without the hop-by-hop headers,
  // with the Host of its target and "Connection: close", ready to send to
  // host:port.
  bool Forward = false;
  std::string Head;
  // Where the forwarded request's body ends in what the client sends next.
  HttpBodyEnd Body;
};

// The outcome of reading a request head: a request, or the status to refuse
// it with.
struct HttpHeadResult {
  HttpConnectRequest Request;
  int Status = kHttpOK;  // kHttpOK exactly when Request is usable
  Err Why;               // set when Status is not kHttpOK
};

// Parses a complete head (up to and including the blank line) and checks
// the credentials when `user` is not empty. No I/O.
HttpHeadResult ParseHttpConnectHead(std::string_view head, const std::string& user,
                                    const std::string& password);

// The whole reply for `status`: status line and headers, ended by the blank
// line. Replies other than 200 announce that the connection closes.
std::string HttpReply(int status);

// Writes HttpReply(status).
Err WriteHttpReply(net::Writer& w, int status);

// Reads until the empty line ending a request head, within kHttpHeadMax
// and kHttpHeadTimeout; `first` holds bytes already read. Bytes read past
// the head are left in `early`. Status 0: the connection failed, nobody to
// answer.
HttpHeadResult ReadHttpHead(net::Conn& c, std::string first, std::string* head, std::string* early);

}  // namespace gw::socks5
