// A small blocking OpenSSL server on loopback for tests.
//
// The server accepts on its own thread and runs, for every connection, the
// TLS handshake and then the handler on a thread of that connection. The
// destructor stops accepting, shuts every connection's socket down (which
// wakes handlers blocked in Read or Write) and joins all threads; handlers
// must return once their socket is shut down.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gw::test {

// The server side of one connection, used by the handler on its thread only.
class TlsServerConn {
 public:
  TlsServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  TlsServerConn(const TlsServerConn&) = delete;
  TlsServerConn& operator=(const TlsServerConn&) = delete;

  // Up to `len` bytes; 0 at end of stream (close_notify or TCP EOF) or error.
  size_t Read(void* buf, size_t len);
  // Exactly `len` bytes; false when the stream ended first.
  bool ReadFull(void* buf, size_t len);
  // Reads until end of stream; returns everything read.
  std::string ReadAll();
  bool Write(std::string_view data);
  // Encrypts `tls_payload` as TLS record(s) and sends them followed by
  // `plain` bytes on the raw socket, all in one send() call, so that the
  // plain bytes arrive in the same segment as the last record.
  bool WriteRecordThenPlain(std::string_view tls_payload, std::string_view plain);
  // Reads plain bytes from the raw socket (after the peer left TLS).
  size_t ReadRaw(void* buf, size_t len);
  bool WriteRaw(std::string_view data);
  // Sends close_notify.
  void SendCloseNotify();
  // shutdown(SHUT_WR) of the TCP socket.
  void CloseWriteTcp();
  // Version text of the connection, e.g. "TLSv1.2".
  std::string Version() const;

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  int fd_;
  SSL* ssl_;
};

class TlsTestServer {
 public:
  enum class Version { kAny, kTls12, kTls13 };
  struct Options {
    std::string cert_pem;
    std::string key_pem;
    Version version = Version::kAny;
    std::string bind_ip = "127.0.0.1";  // or "::1"
    // false: accept TCP and run the handler with a null TlsServerConn::ssl()
    // and no handshake (a server that never speaks TLS).
    bool tls = true;
    // How long each connection waits before its handshake starts: a server
    // far away, or busy, as a client sees it.
    std::chrono::milliseconds handshake_delay{0};
  };
  using Handler = std::function<void(TlsServerConn&)>;

  // Listens on bind_ip port 0. Throws std::runtime_error when the server
  // cannot be set up (gtest reports it as a failure of the running test).
  TlsTestServer(Options opts, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string Addr() const;
  // Connections whose handshake failed, and the last failure's text.
  int HandshakeFailures() const { return handshake_failures_.load(); }
  std::string LastHandshakeError() const;
  // Connections whose handler has returned.
  int HandlersDone() const { return handlers_done_.load(); }

  // A handler that echoes everything until end of stream, then closes.
  static Handler Echo();

 private:
  void acceptLoop();
  void serve(int fd);

  Options opts_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshake_failures_{0};
  std::atomic<int> handlers_done_{0};

  mutable std::mutex mu_;   // guards the three members below
  std::set<int> live_fds_;  // sockets of running connections
  std::vector<std::thread> conn_threads_;
  std::string last_handshake_error_;

  std::thread accept_thread_;
};

}  // namespace gw::test
