#include "internal/net/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "internal/base/no_destroy.h"
#include "internal/net/socket_api.h"
#include "internal/net/system_roots.h"

namespace gw::net {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Never ask for a pass phrase: an encrypted block is simply skipped (the
// default callback would prompt on the terminal).
int NoPassword(char*, int, int, void*) { return 0; }

// The text of the oldest error on this thread's OpenSSL queue, which is then
// cleared; `fallback` when the queue is empty.
std::string TakeOpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code == 0) {
    text = fallback;
  } else if (const char* reason = ERR_reason_error_string(code)) {
    text = reason;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// The SSL ex_data slot holding the connection's TlsConn::SessionSlot.
int SessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each new session of a client connection here (TLS 1.2:
// at the end of the handshake; TLS 1.3: for each ticket read later). Only
// sessions of a verified server are kept. The cache keeps a copy: OpenSSL
// marks the connection's own session object as not resumable when the
// connection is freed without a close_notify sent, which is how tunnels
// and "stop_tls" hand-overs end. Returns 0: the reference stays OpenSSL's.
int OnNewSession(SSL* ssl, SSL_SESSION* sess) {
  auto* slot = static_cast<TlsConn::SessionSlot*>(SSL_get_ex_data(ssl, SessionSlotIndex()));
  if (!slot || !slot->cache || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  slot->cache->Put(slot->key, SslSessionPtr(SSL_SESSION_dup(sess)));
  return 0;
}

// Runs before main() (or when the addon is loaded), ahead of any other
// OpenSSL call in the process's use of the engine.
[[maybe_unused]] const bool gTlsLibraryReady = InitTlsLibrary();

Err NewCtx(CtxPtr* out) {
  if (!InitTlsLibrary()) return NewErr("tls: " + TakeOpenSslError("cannot initialise OpenSSL"));
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return NewErr("tls: " + TakeOpenSslError("cannot create context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The protocol is ours, the same on every host: no configuration file is
  // read (InitTlsLibrary), so everything a handshake offers is set here.
  // X25519 first: its key share costs a fraction of P-384's, which some
  // hosts' files put first. TLS 1.2's suites are OpenSSL's default list at
  // security level 2, which is what a Debian host's file gave before: a
  // gateway that worked there still works, and none that it refused gets in.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(),
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT") != 1) {
    return NewErr("tls: " + TakeOpenSslError("cannot set the protocol settings"));
  }
  // Refuses RSA keys under 2048 bits and SHA-1 signatures in the chain.
  SSL_CTX_set_security_level(ctx.get(), 2);
  // Non-blocking sockets: let SSL_read report WANT_READ instead of looping.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // Without read-ahead OpenSSL reads exactly the records it needs, so bytes
  // behind the last record stay in the socket for ReleasePlain.
  SSL_CTX_set_read_ahead(ctx.get(), 0);
  // Idle connections give their record buffers back (about 34 KiB each).
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // Sessions are kept by TlsSessionCache, per server, never in the context:
  // one context serves every gateway of a set of trust settings.
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), OnNewSession);
  if (SessionSlotIndex() < 0) return NewErr("tls: " + TakeOpenSslError("cannot create context"));
  *out = std::move(ctx);
  return nullptr;
}

// A socket BIO of our own: OpenSSL's writes with write(2), which raises
// SIGPIPE on a connection the peer has reset; we send through os::Send,
// which never does.
// The descriptor belongs to the TcpConn and is never closed here.
int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int SockBioWrite(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  long r;
  int err = 0;
  do {
    r = os::Send(FdOf(b), buf, static_cast<size_t>(len));
    err = r < 0 ? os::LastSocketError() : 0;
  } while (r < 0 && err == EINTR);
  if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK)) BIO_set_retry_write(b);
  // The callers read the failure from errno, also where sockets report
  // theirs elsewhere (Winsock).
  if (r < 0) errno = err;
  return static_cast<int>(r);
}

int SockBioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  long r;
  int err = 0;
  do {
    r = os::Recv(FdOf(b), buf, static_cast<size_t>(len));
    err = r < 0 ? os::LastSocketError() : 0;
  } while (r < 0 && err == EINTR);
  if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK)) BIO_set_retry_read(b);
  if (r < 0) errno = err;
  // OpenSSL asks BIO_eof() to tell a peer's end of stream from an error.
  if (r == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(r);
}

long SockBioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = FdOf(b);
      return FdOf(b);
    default:
      return 0;
  }
}

int SockBioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SockBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "gw socket");
    if (m) {
      BIO_meth_set_write(m, SockBioWrite);
      BIO_meth_set_read(m, SockBioRead);
      BIO_meth_set_ctrl(m, SockBioCtrl);
      BIO_meth_set_create(m, SockBioCreate);
    }
    return m;
  }();
  return method;
}

// Partial packets wait for more bytes or for the hold to come off.
void SetCork(int fd, bool on) { os::HoldPartialPackets(fd, on); }

bool IsIPLiteral(const std::string& h) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Verification failures get their own words; others the reason OpenSSL gives.
Err HandshakeFailure(SSL* ssl, const TlsClientConfig& cfg) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    if (!cfg.HasRoots()) return std::make_shared<const TlsVerifyError>(TlsVerifyError::NoRoots{});
    return std::make_shared<const TlsVerifyError>(X509_verify_cert_error_string(verify));
  }
  return NewErr("tls: " + TakeOpenSslError("handshake failed"));
}

}  // namespace

bool InitTlsLibrary() {
  // OpenSSL's own exit-time clean-up would free its library context and
  // locks under engine threads that are still in a handshake or a record
  // while the process exits (process.exit() with tunnels open). The memory
  // goes back with the process instead.
  // No configuration file is loaded either: a statically linked OpenSSL
  // would read the build machine's path (/usr/lib/ssl/openssl.cnf), present
  // on some distributions only, and let it change every gateway connection.
  // OPENSSL_CONF is not honoured for the same reason. The settings are
  // NewCtx's.
  static const bool ok =
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  return ok;
}

void ReleaseTlsThreadState() { OPENSSL_thread_stop(); }

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

TlsVerifyError::TlsVerifyError(NoRoots) : text_(kNoRootsText) {}

int AddPemCertificates(X509_STORE* store, const std::string& pem) {
  // Each block is parsed on its own so that a damaged one cannot stop the
  // ones behind it from being read.
  constexpr std::string_view kBegin = "-----BEGIN ";
  int added = 0;
  size_t pos = 0;
  for (;;) {
    size_t begin = pem.find(kBegin, pos);
    if (begin == std::string::npos) break;
    size_t label_start = begin + kBegin.size();
    size_t label_end = pem.find("-----", label_start);
    if (label_end == std::string::npos) break;
    std::string label = pem.substr(label_start, label_end - label_start);
    std::string end_marker = "-----END " + label + "-----";
    size_t end = pem.find(end_marker, label_end + 5);
    if (end == std::string::npos) break;
    size_t block_end = end + end_marker.size();
    pos = block_end;
    if (label != "CERTIFICATE") continue;
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.data() + begin, static_cast<int>(block_end - begin)));
    if (!bio) continue;
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!cert) continue;
    // OpenSSL fills a certificate's cached extension data (key identifiers,
    // purposes) the first time a verification looks at it. Doing it here,
    // before the settings are shared, keeps concurrent handshakes from
    // racing to fill the cache of the one shared CA certificate.
    X509_check_purpose(cert.get(), -1, 0);
    // A repeated certificate is refused by the store but is still a usable
    // one, so it counts.
    X509_STORE_add_cert(store, cert.get());
    ++added;
  }
  ERR_clear_error();
  return added;
}

Err TlsClientConfig::FromPem(const std::string& pem, std::shared_ptr<const TlsClientConfig>* out) {
  CtxPtr ctx;
  if (Err e = NewCtx(&ctx)) return e;
  if (AddPemCertificates(SSL_CTX_get_cert_store(ctx.get()), pem) == 0) {
    return NewErr("failed to parse CA Certificate");
  }
  *out = std::make_shared<const TlsClientConfig>(Key{}, ctx.release());
  return nullptr;
}

Err TlsClientConfig::DefaultRoots(std::shared_ptr<const TlsClientConfig>* out) {
  // Loading a system bundle costs about 25 ms of CPU: it is done once, and
  // every test and connect of the process shares the one context. Never
  // destroyed, since engine threads may still use it while the process exits.
  struct Shared {
    std::mutex mu;                               // guards cfg; held while loading
    std::shared_ptr<const TlsClientConfig> cfg;  // null until first use
  };
  static base::NoDestroy<Shared> shared;
  std::lock_guard<std::mutex> lock(shared->mu);
  // With nothing found last time (no bundle then, or no descriptor free to
  // read it), the next use looks again, at the cost of a few stat calls.
  if (!shared->cfg || !shared->cfg->HasRoots()) {
    CtxPtr ctx;
    if (Err e = NewCtx(&ctx)) return e;
    bool found = false;
    X509StorePtr store = LoadRoots(PlatformRootSources(), &found);
    if (!store) return NewErr("tls: cannot load the default root certificates");
    SSL_CTX_set_cert_store(ctx.get(), store.release());  // the context owns it
    shared->cfg = std::make_shared<const TlsClientConfig>(Key{}, ctx.release(), found);
  }
  *out = shared->cfg;
  return nullptr;
}

Err TlsClientHandshake(std::shared_ptr<TcpConn> tcp, std::shared_ptr<const TlsClientConfig> cfg,
                       const std::string& host, Deadline deadline, std::shared_ptr<TlsConn>* out,
                       std::shared_ptr<TlsSessionCache> sessions, bool holdLastFlight) {
  if (!tcp || !cfg) return NewErr("tls: handshake without a connection or settings");
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return NewErr("tls: no server name to verify");
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(cfg->ctx()));
  if (!ssl) return NewErr("tls: " + TakeOpenSslError("cannot create connection"));
  const BIO_METHOD* method = SockBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return NewErr("tls: " + TakeOpenSslError("cannot attach socket"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(tcp->Fd())));
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO from here on
  if (IsIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      return NewErr("tls: " + TakeOpenSslError("bad IP address"));
    }
  } else {
    // Names match subjectAltName DNS entries only; without this flag OpenSSL
    // falls back to the subject CN when a certificate has no DNS name.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      return NewErr("tls: " + TakeOpenSslError("bad server name"));
    }
  }
  std::unique_ptr<TlsConn::SessionSlot> slot;
  SslSessionPtr offered;
  if (sessions) {
    // The verified name and the address dialed: a session is never offered
    // to another host name, nor to another server under the same name.
    slot = std::make_unique<TlsConn::SessionSlot>(
        TlsConn::SessionSlot{std::move(sessions), name + " " + tcp->RemoteAddr()});
    if (SSL_set_ex_data(ssl.get(), SessionSlotIndex(), slot.get()) != 1) {
      return NewErr("tls: " + TakeOpenSslError("cannot create connection"));
    }
    offered = slot->cache->Take(slot->key);
    if (offered && SSL_set_session(ssl.get(), offered.get()) != 1) {
      ERR_clear_error();
      slot->cache->Drop(slot->key, offered.get());
      offered.reset();
    }
  }
  // A failed handshake keeps no session, and the one it offered goes.
  auto dropOffered = [&] {
    if (offered) slot->cache->Drop(slot->key, offered.get());
  };
  SSL_set_connect_state(ssl.get());
  // The server's flight arrives in one read instead of two per record. Safe
  // for the hand-over to plain TCP: a gateway sends nothing after its last
  // handshake message until it has our request, which follows the
  // handshake; read-ahead is off again before that.
  SSL_set_read_ahead(ssl.get(), 1);
  // Which call writes the last flight is known only once it returns: every
  // call but the first (the hello) writes corked, and the cork comes off
  // again whenever the handshake goes on to wait for the server.
  bool corked = false;
  for (bool first = true;; first = false) {
    if (holdLastFlight && !first && !corked) {
      SetCork(tcp->Fd(), true);
      corked = true;
    }
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int saved_errno = errno;
    int sslerr = SSL_get_error(ssl.get(), r);
    if (corked) {
      SetCork(tcp->Fd(), false);
      corked = false;
    }
    Err wait_err;
    switch (sslerr) {
      case SSL_ERROR_WANT_READ:
        wait_err = tcp->WaitReadable(deadline);
        break;
      case SSL_ERROR_WANT_WRITE:
        wait_err = tcp->WaitWritable(deadline);
        break;
      default: {
        dropOffered();
        if (tcp->Closed()) {
          ERR_clear_error();
          return WrapErr("tls: handshake", ErrClosed());
        }
        if (sslerr == SSL_ERROR_ZERO_RETURN || (sslerr == SSL_ERROR_SYSCALL && saved_errno == 0)) {
          ERR_clear_error();
          return WrapErr("tls: handshake", ErrEOF());
        }
        if (sslerr == SSL_ERROR_SYSCALL) {
          ERR_clear_error();
          return WrapErr("tls: handshake", MakeSysErr("read", saved_errno));
        }
        return HandshakeFailure(ssl.get(), *cfg);
      }
    }
    if (wait_err) {
      dropOffered();
      return wait_err;
    }
  }
  SSL_set_read_ahead(ssl.get(), 0);
  *out = std::make_shared<TlsConn>(std::move(tcp), std::move(cfg), ssl.release(), std::move(slot),
                                   corked);
  return nullptr;
}

TlsConn::TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<const TlsClientConfig> cfg, SSL* ssl,
                 std::unique_ptr<SessionSlot> slot, bool held)
    : tcp_(std::move(tcp)),
      cfg_(std::move(cfg)),
      slot_(std::move(slot)),
      resumed_(SSL_session_reused(ssl) == 1),
      ssl_(ssl),
      held_(held) {}

void TlsConn::HoldWrites() {
  std::lock_guard<std::mutex> lk(ssl_mu_);
  if (held_ || closed_.load() || tcp_->Closed()) return;
  SetCork(tcp_->Fd(), true);
  held_ = true;
}

void TlsConn::Flush() {
  std::lock_guard<std::mutex> lk(ssl_mu_);
  releaseHeldLocked();
}

void TlsConn::releaseHeldLocked() {
  if (!held_) return;
  held_ = false;
  // The descriptor stays the TcpConn's until it is destroyed, closed or not.
  SetCork(tcp_->Fd(), false);
}

TlsConn::~TlsConn() {
  std::lock_guard<std::mutex> lk(ssl_mu_);
  SSL_free(ssl_);
}

Err TlsConn::sslErrLocked(const char* op, int sslerr, int saved_errno) {
  std::string what = std::string(op) + " tcp " + tcp_->LocalAddr() + "->" + tcp_->RemoteAddr();
  if (tcp_->Closed() || closed_.load()) {
    ERR_clear_error();
    return WrapErr(what, ErrClosed());
  }
  if (sslerr == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (saved_errno == 0) return WrapErr(what, ErrUnexpectedEOF());
    return WrapErr(what, MakeSysErr(op, saved_errno));
  }
  return WrapErr(what, NewErr("tls: " + TakeOpenSslError("protocol error")));
}

ReadResult TlsConn::Read(void* buf, size_t len) {
  for (;;) {
    int sslerr;
    {
      std::lock_guard<std::mutex> lk(ssl_mu_);
      // A read waits for the answer to what was written: it goes out first.
      releaseHeldLocked();
      if (!ssl_ || closed_.load() || tcp_->Closed()) {
        return {0, sslErrLocked("read", SSL_ERROR_SSL, 0)};
      }
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, len, &n);
      int saved_errno = errno;
      if (r == 1) return {n, nullptr};
      sslerr = SSL_get_error(ssl_, r);
      if (sslerr == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        if (tcp_->Closed()) return {0, sslErrLocked("read", sslerr, 0)};
        return {0, ErrEOF()};
      }
      if (sslerr != SSL_ERROR_WANT_READ && sslerr != SSL_ERROR_WANT_WRITE) {
        return {0, sslErrLocked("read", sslerr, saved_errno)};
      }
    }
    Err e = sslerr == SSL_ERROR_WANT_READ ? tcp_->WaitReadable() : tcp_->WaitWritable();
    if (e) return {0, e};
  }
}

Err TlsConn::Write(const void* buf, size_t len) {
  if (len == 0) return nullptr;
  for (;;) {
    int sslerr;
    {
      std::lock_guard<std::mutex> lk(ssl_mu_);
      if (!ssl_ || closed_.load() || tcp_->Closed()) {
        return sslErrLocked("write", SSL_ERROR_SSL, 0);
      }
      ERR_clear_error();
      size_t n = 0;
      // Without SSL_MODE_ENABLE_PARTIAL_WRITE a success means all of it;
      // after WANT_* the call is repeated with the same arguments.
      int r = SSL_write_ex(ssl_, buf, len, &n);
      int saved_errno = errno;
      if (r == 1) return nullptr;
      sslerr = SSL_get_error(ssl_, r);
      if (sslerr != SSL_ERROR_WANT_READ && sslerr != SSL_ERROR_WANT_WRITE) {
        return sslErrLocked("write", sslerr, saved_errno);
      }
    }
    Err e = sslerr == SSL_ERROR_WANT_WRITE ? tcp_->WaitWritable() : tcp_->WaitReadable();
    if (e) return e;
  }
}

namespace {

short WaitFor(int sslerr) { return sslerr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

}  // namespace

ReadResult TlsConn::TryRead(void* buf, size_t len, short* wait) {
  std::lock_guard<std::mutex> lk(ssl_mu_);
  releaseHeldLocked();
  if (!ssl_ || closed_.load() || tcp_->Closed()) return {0, sslErrLocked("read", SSL_ERROR_SSL, 0)};
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_read_ex(ssl_, buf, len, &n);
  int saved_errno = errno;
  if (r == 1) return {n, nullptr};
  int sslerr = SSL_get_error(ssl_, r);
  if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
    *wait = WaitFor(sslerr);
    return {0, nullptr};
  }
  if (sslerr == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    if (tcp_->Closed()) return {0, sslErrLocked("read", sslerr, 0)};
    return {0, ErrEOF()};
  }
  return {0, sslErrLocked("read", sslerr, saved_errno)};
}

Err TlsConn::TryWrite(const void* buf, size_t len, size_t* moved, short* wait) {
  *moved = 0;
  if (len == 0) return nullptr;
  std::lock_guard<std::mutex> lk(ssl_mu_);
  if (!ssl_ || closed_.load() || tcp_->Closed()) return sslErrLocked("write", SSL_ERROR_SSL, 0);
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_write_ex(ssl_, buf, len, &n);
  int saved_errno = errno;
  if (r == 1) {
    *moved = len;
    return nullptr;
  }
  int sslerr = SSL_get_error(ssl_, r);
  if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
    *wait = WaitFor(sslerr);
    return nullptr;
  }
  return sslErrLocked("write", sslerr, saved_errno);
}

Err TlsConn::TryCloseWrite(short* wait) {
  *wait = 0;
  {
    std::lock_guard<std::mutex> lk(ssl_mu_);
    releaseHeldLocked();
    if (!ssl_ || closed_.load() || tcp_->Closed()) return sslErrLocked("close", SSL_ERROR_SSL, 0);
    if (!close_notify_sent_) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl_);
      int saved_errno = errno;
      if (r >= 0) {
        close_notify_sent_ = true;
      } else {
        int sslerr = SSL_get_error(ssl_, r);
        if (sslerr == SSL_ERROR_WANT_WRITE) {
          *wait = POLLOUT;
          return nullptr;
        }
        Err tls_err = sslErrLocked("close", sslerr, saved_errno);
        Err tcp_err = tcp_->CloseWrite();
        return tls_err ? tls_err : tcp_err;
      }
    }
  }
  return tcp_->CloseWrite();
}

Err TlsConn::CloseWrite() {
  Err tls_err;
  for (;;) {
    int sslerr;
    {
      std::lock_guard<std::mutex> lk(ssl_mu_);
      releaseHeldLocked();
      if (!ssl_ || closed_.load() || tcp_->Closed()) {
        return sslErrLocked("close", SSL_ERROR_SSL, 0);
      }
      if (close_notify_sent_) break;
      ERR_clear_error();
      // 0: our close_notify went out; 1: the peer's had arrived already.
      int r = SSL_shutdown(ssl_);
      int saved_errno = errno;
      if (r >= 0) {
        close_notify_sent_ = true;
        break;
      }
      sslerr = SSL_get_error(ssl_, r);
      if (sslerr != SSL_ERROR_WANT_WRITE) {
        tls_err = sslErrLocked("close", sslerr, saved_errno);
        break;
      }
    }
    if (Err e = tcp_->WaitWritable()) return e;
  }
  Err tcp_err = tcp_->CloseWrite();
  return tls_err ? tls_err : tcp_err;
}

Err TlsConn::Close() {
  if (closed_.exchange(true)) return ErrClosed();
  return tcp_->Close();
}

std::string TlsConn::Version() const {
  std::lock_guard<std::mutex> lk(ssl_mu_);
  return ssl_ ? SSL_get_version(ssl_) : "";
}

Err TlsConn::ReleasePlain(std::shared_ptr<TcpConn>* out) {
  std::lock_guard<std::mutex> lk(ssl_mu_);
  releaseHeldLocked();
  if (!ssl_ || closed_.load() || tcp_->Closed()) return sslErrLocked("release", SSL_ERROR_SSL, 0);
  if (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_)) {
    return NewErr("tls: cannot continue in plain: TLS data is still buffered");
  }
  closed_.store(true);
  // SSL_free sends nothing, and our BIO leaves the descriptor open.
  SSL_free(ssl_);
  ssl_ = nullptr;
  *out = tcp_;
  return nullptr;
}

}  // namespace gw::net
