// A bound UDP socket.
//
// Thread rules: ReadFrom may block on one thread while another writes and any
// thread calls Close(). Close() shuts the socket down, which wakes ReadFrom
// (it then fails with an error for which ErrIs(err, ErrClosed()) holds); the
// descriptor is closed by the destructor only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/net/conn.h"
#include "internal/net/socket_api.h"

namespace gw::net {

class UdpSocket {
 public:
  // Binds to `addr`; port 0 picks a free port.
  static Err Bind(const sockaddr_in& addr, std::unique_ptr<UdpSocket>* out);
  // Same for "ip:port" with an IPv4 or bracketed IPv6 literal (no lookup).
  static Err Bind(const std::string& hostport, std::unique_ptr<UdpSocket>* out);
  // Same for an IPv4 or IPv6 address; `dualStack` as TcpListener::Listen's.
  static Err Bind(const sockaddr_storage& addr, bool dualStack, std::unique_ptr<UdpSocket>* out);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Blocks for one datagram and stores up to `len` bytes of it (a longer
  // datagram is cut), its length in *n and the sender in *from.
  Err ReadFrom(void* buf, size_t len, size_t* n, sockaddr_storage* from);
  // Sends one datagram to `to` (AF_INET or AF_INET6).
  Err WriteTo(const void* buf, size_t len, const sockaddr_storage& to);
  // Wakes ReadFrom; a second call returns ErrClosed().
  Err Close();
  std::string LocalAddr() const { return addr_; }
  int Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  UdpSocket(Key, int fd, std::string addr, int port);  // use Bind

 private:
  const int fd_;
  const std::string addr_;
  const int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace gw::net
