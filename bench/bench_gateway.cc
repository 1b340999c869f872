// A fast gateway for the bench: it speaks the gateway wire protocol over TLS
// (6-byte header: 16-bit big-endian type, 32-bit big-endian length; JSON
// body), answers status requests after an optional delay and opens tunnels,
// which it relays inside TLS or, after a "stop_tls" answer, in plain TCP with
// splice. A "direct" listener serves a TLS stream straight from a fixed
// destination, which is the ceiling of what the gateway can send over TLS.
//
// Usage: gwbench_gateway --cert PEM --key PEM [--tickets N] [--host IPV4]
//                        --listen LISTENER [--listen LISTENER]...
//   LISTENER: tls[:statusDelayMs] | stop_tls[:statusDelayMs] | direct:host:port
// --tickets: TLS 1.3 session tickets sent after each handshake (default 2; 0
// turns resumption off). --host: the address every listener binds (default
// 127.0.0.1), e.g. one inside a network namespace of the bench. Prints {"ports":[...]} (one per
// --listen, in order) on stdout, then serves until stdin closes. Each "stats" line on stdin is
// answered with {"handshakes":N,"resumed":R,"x25519":X}, the handshakes completed so far,
// how many of them resumed a session and how many agreed on X25519 (the client's key
// share). One thread per connection; nothing is shared between connections but the
// SSL_CTX and the counters.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace gwbench {
namespace {

constexpr size_t kRelayBuffer = 256 * 1024;
constexpr uint32_t kMaxBody = 64 * 1024;

enum class Mode { kTls, kStopTls, kDirect };

struct Listener {
  Mode mode = Mode::kTls;
  int statusDelayMs = 0;
  std::string target;  // direct only
  Fd fd;
  int port = 0;
};

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

std::atomic<long> g_handshakes{0};
std::atomic<long> g_resumed{0};
std::atomic<long> g_x25519{0};

bool SslReadFull(SSL* ssl, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    size_t n = 0;
    if (SSL_read_ex(ssl, p, len, &n) != 1) return false;
    p += n;
    len -= n;
  }
  return true;
}

// Writes one frame in a single SSL_write, so it travels as one record.
bool SendFrame(SSL* ssl, uint16_t type, const std::string& body) {
  std::string frame(6, '\0');
  frame[0] = static_cast<char>(type >> 8);
  frame[1] = static_cast<char>(type & 0xff);
  auto len = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
  frame += body;
  size_t n = 0;
  return SSL_write_ex(ssl, frame.data(), frame.size(), &n) == 1;
}

// A write-only BIO that appends to a buffer of ours: the relay encrypts a
// whole read of the plain side into records and sends them with one send()
// instead of one per 16 KiB record.
struct OutBuf {
  std::vector<char> data;
  size_t off = 0;
  size_t pending() const { return data.size() - off; }
};

int CollectWrite(BIO* b, const char* buf, int len) {
  auto* out = static_cast<OutBuf*>(BIO_get_data(b));
  if (out->off == out->data.size()) {
    out->data.clear();
    out->off = 0;
  }
  out->data.insert(out->data.end(), buf, buf + len);
  return len;
}

long CollectCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* CollectMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "collect");
    BIO_meth_set_write(bm, CollectWrite);
    BIO_meth_set_ctrl(bm, CollectCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// Relays between a TLS connection and a plain socket on one thread with
// non-blocking I/O, so the SSL object is only ever used by this thread.
void TlsRelay(SSL* ssl, int tlsFd, int plainFd) {
  SetNonBlocking(tlsFd);
  SetNonBlocking(plainFd);
  OutBuf out;
  out.data.reserve(kRelayBuffer + kRelayBuffer / 8);
  BIO* collect = BIO_new(CollectMethod());
  if (!collect) return;
  BIO_set_data(collect, &out);
  SSL_set0_wbio(ssl, collect);  // the SSL object owns it; reads stay on the socket
  struct Dir {
    std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
    size_t off = 0, len = 0;
    bool eof = false, shut = false;
  };
  Dir down;  // plain -> TLS
  Dir up;    // TLS -> plain
  bool failed = false;
  while (!failed && !(down.shut && up.shut)) {
    short tlsEv = 0, plainEv = 0;
    bool progress = false;

    // Records produced by any SSL call (data, alerts, close_notify) go out first.
    if (out.pending() > 0) {
      ssize_t r = ::send(tlsFd, out.data.data() + out.off, out.pending(), MSG_NOSIGNAL);
      if (r > 0) {
        out.off += static_cast<size_t>(r);
        progress = true;
      } else if (r < 0 && errno == EAGAIN) {
        tlsEv |= POLLOUT;
      } else if (r < 0 && errno != EINTR) {
        failed = true;
      }
    }

    if (!down.eof && down.len == 0 && out.pending() == 0) {
      ssize_t r = ::recv(plainFd, down.buf.get(), kRelayBuffer, 0);
      if (r > 0) {
        size_t n = 0;
        if (SSL_write_ex(ssl, down.buf.get(), static_cast<size_t>(r), &n) != 1) failed = true;
        progress = true;
      } else if (r == 0) {
        down.eof = true;
        progress = true;
      } else if (errno == EAGAIN) {
        plainEv |= POLLIN;
      } else if (errno != EINTR) {
        failed = true;
      }
    }
    if (down.eof && !down.shut && out.pending() == 0) {
      (void)SSL_shutdown(ssl);  // queues close_notify; sent before the TCP end
      if (out.pending() == 0) {
        ::shutdown(tlsFd, SHUT_WR);
        down.shut = true;
      }
      progress = true;
    }

    if (!up.eof && up.len == 0) {
      size_t n = 0;
      if (SSL_read_ex(ssl, up.buf.get(), kRelayBuffer, &n) == 1) {
        up.off = 0;
        up.len = n;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, 0);
        if (e == SSL_ERROR_WANT_READ) {
          tlsEv |= POLLIN;
        } else if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
          up.eof = true;  // close_notify or a bare TCP end
          progress = true;
          ERR_clear_error();
        } else {
          failed = true;
        }
      }
    }
    if (up.len > 0) {
      ssize_t r = ::send(plainFd, up.buf.get() + up.off, up.len - up.off, MSG_NOSIGNAL);
      if (r > 0) {
        up.off += static_cast<size_t>(r);
        if (up.off == up.len) up.len = 0;
        progress = true;
      } else if (r < 0 && errno == EAGAIN) {
        plainEv |= POLLOUT;
      } else if (r < 0 && errno != EINTR) {
        failed = true;
      }
    }
    if (up.eof && up.len == 0 && !up.shut) {
      ::shutdown(plainFd, SHUT_WR);
      up.shut = true;
      progress = true;
    }

    if (!progress && !failed) {
      pollfd pfd[2] = {{tlsFd, tlsEv, 0}, {plainFd, plainEv, 0}};
      if (::poll(pfd, 2, -1) < 0 && errno != EINTR) failed = true;
    }
  }
}

void ServeTunnelConn(SSL_CTX* ctx, const Listener& l, Fd conn) {
  SetNoDelay(conn.get());
  SslPtr ssl(SSL_new(ctx), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), conn.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
  g_handshakes.fetch_add(1);
  if (SSL_session_reused(ssl.get())) g_resumed.fetch_add(1);
  if (SSL_get_negotiated_group(ssl.get()) == NID_X25519) g_x25519.fetch_add(1);

  if (l.mode == Mode::kDirect) {
    Fd dst = Dial(l.target);
    if (!dst) return;
    TlsRelay(ssl.get(), conn.get(), dst.get());
    return;
  }

  uint8_t head[6];
  if (!SslReadFull(ssl.get(), head, 6)) return;
  uint16_t type = static_cast<uint16_t>(head[0] << 8 | head[1]);
  uint32_t len = static_cast<uint32_t>(head[2]) << 24 | static_cast<uint32_t>(head[3]) << 16 |
                 static_cast<uint32_t>(head[4]) << 8 | head[5];
  if (len > kMaxBody) return;
  std::string body(len, '\0');
  if (len > 0 && !SslReadFull(ssl.get(), body.data(), len)) return;

  if (type == 2) {
    if (l.statusDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(l.statusDelayMs));
    if (SendFrame(ssl.get(), 2, "{}")) (void)SSL_shutdown(ssl.get());
    return;
  }
  if (type != 0) {
    (void)SendFrame(ssl.get(), 3, R"({"Message":"not served by the bench gateway","Code":1})");
    return;
  }

  nlohmann::json req = nlohmann::json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("dst_addr") || !req.contains("dst_port")) {
    (void)SendFrame(ssl.get(), 3, R"({"Message":"bad connect request","Code":1})");
    return;
  }
  std::string host = req["dst_addr"].get<std::string>();
  int port = req["dst_port"].get<int>();
  std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  Fd dst = Dial(target);
  if (!dst) {
    nlohmann::json answer = {{"connect_error", "dial tcp " + target + ": " + std::strerror(errno)}};
    (void)SendFrame(ssl.get(), 0, answer.dump());
    return;
  }
  if (l.mode == Mode::kStopTls) {
    if (!SendFrame(ssl.get(), 0, R"({"stop_tls":true})")) return;
    // Read-ahead is off, so nothing behind the request was taken from the
    // socket; the SSL object goes without a word and the socket stays open.
    ssl.reset();
    SpliceRelay(conn.get(), dst.get());
    return;
  }
  if (!SendFrame(ssl.get(), 0, "{}")) return;
  TlsRelay(ssl.get(), conn.get(), dst.get());
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: gwbench_gateway --cert PEM --key PEM [--tickets N] [--host IPV4] --listen "
               "tls[:delayMs]|stop_tls[:delayMs]|direct:host:port ...\n");
  std::exit(2);
}

}  // namespace
}  // namespace gwbench

int main(int argc, char** argv) {
  using namespace gwbench;
  ::signal(SIGPIPE, SIG_IGN);
  std::string cert, key, host = "127.0.0.1";
  int tickets = 2;
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--cert") {
      cert = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--host") {
      host = v;
    } else if (a == "--tickets") {
      tickets = std::atoi(v.c_str());
    } else if (a == "--listen") {
      auto l = std::make_unique<Listener>();
      size_t colon = v.find(':');
      std::string mode = v.substr(0, colon);
      std::string rest = colon == std::string::npos ? "" : v.substr(colon + 1);
      if (mode == "tls" || mode == "stop_tls") {
        l->mode = mode == "tls" ? Mode::kTls : Mode::kStopTls;
        l->statusDelayMs = rest.empty() ? 0 : std::atoi(rest.c_str());
      } else if (mode == "direct" && !rest.empty()) {
        l->mode = Mode::kDirect;
        l->target = rest;
      } else {
        Usage();
      }
      listeners.push_back(std::move(l));
    } else {
      Usage();
    }
  }
  if (cert.empty() || key.empty() || listeners.empty()) Usage();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "gwbench_gateway: cannot load the certificate or key\n");
    return 1;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // TLS 1.3 tickets go out right after the handshake, before the client's
  // request is read, so the answer is still the last record before a
  // hand-over to plain TCP after "stop_tls".
  SSL_CTX_set_num_tickets(ctx.get(), static_cast<size_t>(std::max(0, tickets)));
  SSL_CTX_set_read_ahead(ctx.get(), 0);

  std::string ports;
  for (auto& l : listeners) {
    l->fd = ListenOn(host, &l->port);
    if (!l->fd) {
      std::perror("gwbench_gateway: listen");
      return 1;
    }
    if (!ports.empty()) ports += ',';
    ports += std::to_string(l->port);
  }
  std::printf("{\"ports\":[%s]}\n", ports.c_str());
  std::fflush(stdout);

  for (auto& l : listeners) {
    Listener* lp = l.get();
    SSL_CTX* c = ctx.get();
    bool ok = StartThread([lp, c] {
      for (;;) {
        int fd = ::accept4(lp->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EMFILE || errno == ENFILE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          return;
        }
        auto conn = std::make_shared<Fd>(fd);
        if (!StartThread([c, lp, conn] { ServeTunnelConn(c, *lp, std::move(*conn)); })) {
          conn->reset();
        }
      }
    });
    if (!ok) return 1;
  }
  // The bench owns this process: the end of its stdin is the end of serving.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::printf("{\"handshakes\":%ld,\"resumed\":%ld,\"x25519\":%ld}\n", g_handshakes.load(),
                  g_resumed.load(), g_x25519.load());
      std::fflush(stdout);
    }
  }
  std::_Exit(0);
}
