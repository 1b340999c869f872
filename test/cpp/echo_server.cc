/*
 * Accepts on a loopback port picked by the system and gives each connection its own thread, which
 * writes back what it reads until either side fails.
 */
#include "test/cpp/echo_server.h"

#include <cstdlib>

namespace gw::test {

EchoServer::EchoServer() {
  if (Err err = net::TcpListener::Listen("127.0.0.1:0", &listener_)) std::abort();
  port_ = listener_->Port();
  acceptor_ = std::thread([this] {
    for (;;) {
      std::shared_ptr<net::TcpConn> c;
      if (listener_->Accept(&c)) return;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c] {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
          net::ReadResult r = c->Read(buf.data(), buf.size());
          if (r.err) break;
          if (c->Write(buf.data(), r.n)) break;
        }
        c->CloseWrite();
      });
    }
  });
}

EchoServer::~EchoServer() {
  listener_->Close();
  // Once the acceptor has ended, nothing more is added to `conns_` or `workers_`, so the loops
  // below reach every connection and thread.
  acceptor_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_) c->Close();
  for (auto& t : workers_) t.join();
}

}  // namespace gw::test
