#include "pkg/proxyutils/endpoint.h"

#include "internal/net/socket_api.h"

namespace gw::proxyutils {

std::optional<Endpoint> Endpoint::Of(net::Conn& c) {
  if (auto* tls = dynamic_cast<net::TlsConn*>(&c)) return Endpoint(nullptr, tls);
  if (auto* tcp = dynamic_cast<net::TcpConn*>(&c)) return Endpoint(tcp, nullptr);
  return std::nullopt;
}

net::ReadResult Endpoint::TryRead(void* buf, size_t len, short* wait) {
  if (tls_) return tls_->TryRead(buf, len, wait);
  *wait = POLLIN;
  return tcp_->TryRead(buf, len);
}

Err Endpoint::TryWrite(const void* buf, size_t len, size_t* moved, short* wait) {
  if (tls_) return tls_->TryWrite(buf, len, moved, wait);
  *wait = POLLOUT;
  return tcp_->TryWrite(buf, len, moved);
}

Err Endpoint::TryCloseWrite(short* wait) {
  if (tls_) return tls_->TryCloseWrite(wait);
  *wait = 0;
  // Not retried: *wait is already 0, so the returned error is the whole outcome.
  return tcp_->CloseWrite();
}

// No TLS branch here: tcp_ is null on a TLS endpoint, so callers must check PlainFd() first.
net::ReadResult Endpoint::TrySpliceToPipe(int pipeWr, size_t len, short* wait) {
  *wait = POLLIN;
  return tcp_->TrySpliceToPipe(pipeWr, len);
}

Err Endpoint::TrySpliceFromPipe(int pipeRd, size_t len, size_t* moved, short* wait) {
  *wait = POLLOUT;
  return tcp_->TrySpliceFromPipe(pipeRd, len, moved);
}

}  // namespace gw::proxyutils
