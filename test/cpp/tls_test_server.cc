#include "test/cpp/tls_test_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/net/socket_api.h"
#include "test/cpp/sigpipe.h"

namespace gw::test {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("tls test server: " + what);
}

bool SendAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    long r = net::os::Send(fd, p, len);
    if (r < 0 && net::os::LastSocketError() == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

// Reports the oldest entry of the calling thread's error queue and drops the rest, so it must run
// on the thread where the call failed. A failure that queued nothing gives "unknown error".
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

size_t TlsServerConn::Read(void* buf, size_t len) {
  size_t n = 0;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, len, &n) != 1) return 0;
  return n;
}

// One Read yields at most one record's data, so 20000 bytes sent in full records arrive as 16384
// and then 3616. On false, buf may be partly filled.
bool TlsServerConn::ReadFull(void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    size_t n = Read(p, len);
    if (n == 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

std::string TlsServerConn::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = Read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

bool TlsServerConn::Write(std::string_view data) {
  if (data.empty()) return true;
  size_t n = 0;
  ERR_clear_error();
  // Partial-write mode is off by default, so success on this blocking socket means all of data was
  // written and n needs no check.
  return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1;
}

bool TlsServerConn::WriteRecordThenPlain(std::string_view tls_payload, std::string_view plain) {
  // Encrypt into memory instead of the socket, then send record and plain
  // bytes with one send() so that they share a segment.
  BIO* sock = SSL_get_wbio(ssl_);
  BIO_up_ref(sock);  // SSL_set0_wbio drops the reference the SSL held
  BIO* mem = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl_, mem);
  size_t n = 0;
  ERR_clear_error();
  bool ok = SSL_write_ex(ssl_, tls_payload.data(), tls_payload.size(), &n) == 1;
  std::string wire;
  char* data = nullptr;
  long len = BIO_get_mem_data(mem, &data);
  // Copied now, because restoring the socket BIO frees mem together with its buffer.
  wire.assign(data, static_cast<size_t>(len));
  SSL_set0_wbio(ssl_, sock);  // hands our reference back; frees `mem`
  // Tested only after the swap, so a failed write still leaves the socket BIO in place.
  if (!ok) return false;
  wire.append(plain);
  return SendAll(fd_, wire.data(), wire.size());
}

size_t TlsServerConn::ReadRaw(void* buf, size_t len) {
  for (;;) {
    long r = net::os::Recv(fd_, buf, len);
    if (r < 0 && net::os::LastSocketError() == EINTR) continue;
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
}

bool TlsServerConn::WriteRaw(std::string_view data) {
  return SendAll(fd_, data.data(), data.size());
}

void TlsServerConn::SendCloseNotify() {
  ERR_clear_error();
  // A single call sends our close_notify without waiting for the peer's.
  SSL_shutdown(ssl_);
}

void TlsServerConn::CloseWriteTcp() { net::os::ShutdownWrite(fd_); }

std::string TlsServerConn::Version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

TlsTestServer::TlsTestServer(Options opts, Handler handler)
    : opts_(std::move(opts)), handler_(std::move(handler)) {
  if (opts_.tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) Fail("SSL_CTX_new: " + OpenSslErrorText());
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (opts_.version == Version::kTls12) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    } else if (opts_.version == Version::kTls13) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    }
    BIO* cb = BIO_new_mem_buf(opts_.cert_pem.data(), static_cast<int>(opts_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(opts_.key_pem.data(), static_cast<int>(opts_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx_);
      Fail("certificate or key: " + OpenSslErrorText());
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6 = opts_.bind_ip.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, opts_.bind_ip.c_str(), &a->sin6_addr) != 1) Fail("bad bind_ip");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, opts_.bind_ip.c_str(), &a->sin_addr) != 1) Fail("bad bind_ip");
    len = sizeof *a;
  }
  listen_fd_ = net::os::ListenSocket(ss.ss_family);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    std::string why = std::strerror(net::os::LastSocketError());
    if (listen_fd_ >= 0) net::os::CloseSocket(listen_fd_);
    SSL_CTX_free(ctx_);
    Fail("listen: " + why);
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
  stopping_.store(true);
  // Wakes the accept loop's poll; the descriptor is closed after the join.
  net::os::WakeWaiters(listen_fd_);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : live_fds_) net::os::WakeWaiters(fd);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  net::os::CloseSocket(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::string TlsTestServer::Addr() const {
  if (opts_.bind_ip.find(':') != std::string::npos) {
    return "[" + opts_.bind_ip + "]:" + std::to_string(port_);
  }
  return opts_.bind_ip + ":" + std::to_string(port_);
}

std::string TlsTestServer::LastHandshakeError() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_handshake_error_;
}

void TlsTestServer::acceptLoop() {
  BlockSigpipeOnThisThread();
  while (!stopping_.load()) {
    pollfd p = net::os::PollFd(listen_fd_, POLLIN);
    int r = net::os::Poll(&p, 1, -1);
    if (stopping_.load()) return;
    if (r <= 0) continue;
    int fd = net::os::Accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // The server's side blocks: OpenSSL's own socket calls, one thread each.
    net::os::SetBlocking(fd);
    std::lock_guard<std::mutex> lk(mu_);
    live_fds_.insert(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsTestServer::serve(int fd) {
  BlockSigpipeOnThisThread();
  SSL* ssl = nullptr;
  bool ok = true;
  if (opts_.handshake_delay.count() > 0) std::this_thread::sleep_for(opts_.handshake_delay);
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    if (SSL_accept(ssl) != 1) {
      ok = false;
      std::string why = OpenSslErrorText();
      handshake_failures_.fetch_add(1);
      std::lock_guard<std::mutex> lk(mu_);
      last_handshake_error_ = why;
    }
  }
  if (ok) {
    TlsServerConn conn(fd, ssl);
    handler_(conn);
    handlers_done_.fetch_add(1);
  }
  SSL_free(ssl);
  // Leave the set before closing, so the destructor never shuts down a
  // descriptor number that was handed out again.
  std::lock_guard<std::mutex> lk(mu_);
  live_fds_.erase(fd);
  net::os::CloseSocket(fd);
}

TlsTestServer::Handler TlsTestServer::Echo() {
  return [](TlsServerConn& c) {
    char buf[16384];
    for (;;) {
      size_t n = c.Read(buf, sizeof buf);
      if (n == 0) break;
      if (!c.Write(std::string_view(buf, n))) return;
    }
    // close_notify must go first, as it needs the write side that CloseWriteTcp shuts.
    c.SendCloseNotify();
    c.CloseWriteTcp();
  };
}

}  // namespace gw::test
