// A listening TCP socket.
//
// Thread rules: Accept may block on several threads at once while any other
// thread calls Close(); Close() shuts the socket down, which wakes Accept (it then fails
// with an error for which ErrIs(err, ErrClosed()) holds, text
// "accept tcp <addr>: use of closed network connection"). The descriptor is
// closed by the destructor only, so the owner must keep the listener alive
// until every Accept has returned.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/net/conn.h"
#include "internal/net/socket_api.h"
#include "internal/net/tcp.h"

namespace gw::net {

class TcpListener {
 public:
  // Listens on `addr` (SO_REUSEADDR, backlog SOMAXCONN). Port 0 picks a free
  // port; read it back with Port().
  static Err Listen(const sockaddr_in& addr, std::unique_ptr<TcpListener>* out);
  // Same for "ip:port" with an IPv4 or bracketed IPv6 literal (no lookup).
  static Err Listen(const std::string& hostport, std::unique_ptr<TcpListener>* out);
  // Same for an IPv4 or IPv6 address (a sockaddr_in or sockaddr_in6 in
  // `addr`). An IPv6 listener takes IPv6 connections only, as the two above
  // do, unless `dualStack`: then one on "::" takes IPv4 connections too.
  static Err Listen(const sockaddr_storage& addr, bool dualStack,
                    std::unique_ptr<TcpListener>* out);

  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks until a connection arrives or Close() is called. Connections
  // aborted by the peer before they were taken are skipped.
  Err Accept(std::shared_ptr<TcpConn>* out);
  // Wakes Accept; a second call returns ErrClosed().
  Err Close();
  // Whether Close() has been called.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // "127.0.0.1:port" or "[::1]:port".
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }
  int Fd() const { return fd_; }
  // Whether an IPv6 listener takes IPv4 connections too (IPV6_V6ONLY off).
  bool DualStack() const { return dualStack_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  TcpListener(Key, int fd, std::string addr, int port);  // use Listen

 private:
  Err acceptOnce(std::shared_ptr<TcpConn>* out, bool* wouldBlock);

  const int fd_;
  const std::string addr_;
  const int port_;
  const bool dualStack_;
  std::atomic<bool> closed_{false};
};

}  // namespace gw::net
