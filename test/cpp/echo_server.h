// A loopback TCP echo server for tests: every connection gets its bytes back;
// at the client's end of stream it ends its own sending side too.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/listener.h"
#include "internal/net/tcp.h"

namespace gw::test {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();  // closes the listener and every connection, joins all threads
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::TcpConn>> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace gw::test
