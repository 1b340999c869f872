// TLS client connections (OpenSSL 3) over a TcpConn.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/net/conn.h"
#include "internal/net/tcp.h"
#include "internal/net/tls_session_cache.h"

namespace gw::net {

// Trust settings: the certificates a server's chain must lead to. Built once,
// then read-only: one config is shared by many connections on many threads.
// The chain and the host name are always verified. Renegotiation is off, and
// a peer that closes TCP without close_notify reads as end of stream.
class TlsClientConfig {
 public:
  // Trusts exactly the certificates in `pem`; blocks that are not
  // certificates or fail to parse are skipped. Fails with the plain error
  // "failed to parse CA Certificate" when not a single certificate was taken.
  static Err FromPem(const std::string& pem, std::shared_ptr<const TlsClientConfig>* out);
  // Trusts the platform's roots (system_roots.h: SSL_CERT_FILE and
  // SSL_CERT_DIR, else the system's bundle). They are loaded once per
  // process, on first use, and every call returns the same shared settings.
  // When no root was found the settings still work: each handshake then
  // fails with kNoRootsText (see HasRoots), and the next call looks again.
  static Err DefaultRoots(std::shared_ptr<const TlsClientConfig>* out);

  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  // False for default roots when the platform has none.
  bool HasRoots() const { return hasRoots_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  // Takes ctx; use the factories.
  TlsClientConfig(Key, SSL_CTX* ctx, bool hasRoots = true) : ctx_(ctx), hasRoots_(hasRoots) {}

 private:
  SSL_CTX* const ctx_;  // owned
  const bool hasRoots_;
};

// Adds every certificate of the PEM text `pem` to `store` and returns how
// many were taken; blocks that are not certificates or fail to parse are
// skipped. Each certificate's cached extension data is filled here, before
// the store is shared. Any thread, for a store not yet shared.
int AddPemCertificates(X509_STORE* store, const std::string& pem);

class TlsConn;

// The handshake's failure when the server's chain or name did not verify,
// so that callers tell a gateway they must not trust from one they cannot
// reach without reading the text ("tls: certificate verify failed: ...").
// With the platform's roots and none found, the text says that instead of
// naming the certificate that could not be traced.
class TlsVerifyError final : public ErrorValue {
 public:
  explicit TlsVerifyError(std::string reason)
      : text_("tls: certificate verify failed: " + std::move(reason)) {}
  struct NoRoots {};
  explicit TlsVerifyError(NoRoots);
  std::string Text() const override { return text_; }

 private:
  const std::string text_;
};

// Initialises OpenSSL once per process, without the clean-up it would
// otherwise register with atexit(), so that exit() never frees OpenSSL's
// state under engine threads still using it. Runs when the engine is loaded
// and again (at no cost) before the engine's first OpenSSL call; any thread.
// False when OpenSSL could not be initialised.
bool InitTlsLibrary();

// Frees the calling thread's OpenSSL state (its random generators and error
// queue), which OpenSSL otherwise keeps until the thread ends; it is made
// again when the thread next needs it. For a thread that will wait for long,
// such as an idle relay's.
void ReleaseTlsThreadState();

// Runs the client handshake over `tcp` and verifies the server's chain and
// `host`: a name is checked against the certificate's names and sent as SNI;
// an IP literal (brackets allowed) is checked against its IP addresses and no
// SNI is sent. Bounded by `deadline` when set (the error then satisfies
// ErrIs(err, ErrTimeout())) and by the TcpConn's own deadlines; Close() of
// `tcp` from another thread aborts it. Failures read like
// "tls: certificate verify failed: unable to get local issuer certificate".
// On failure `tcp` is left open: closing it is the caller's business.
//
// With `sessions`, the handshake offers the newest session kept there for
// this host name and address, and the sessions the server issues on this
// connection are kept there once the server is verified (TLS 1.3 tickets
// arrive after the handshake, while the connection is read). A handshake
// that fails drops the session it offered. `sessions` must belong to `cfg`
// (see TlsSessionCache).
//
// With `holdLastFlight`, for a caller that writes its request at once: the
// handshake's last flight (the client's Finished) stays in the socket, held
// as by TlsConn::HoldWrites, and leaves with that request instead of one
// packet ahead of it. Flights the server must answer always go out.
Err TlsClientHandshake(std::shared_ptr<TcpConn> tcp, std::shared_ptr<const TlsClientConfig> cfg,
                       const std::string& host, Deadline deadline, std::shared_ptr<TlsConn>* out,
                       std::shared_ptr<TlsSessionCache> sessions = nullptr,
                       bool holdLastFlight = false);

// An established TLS client connection.
//
// Thread rules: one thread may read while another writes (full duplex), and
// Close() and the deadline setters may be called from any thread. Every SSL
// call runs under one lock; each side waits for socket readiness outside it.
// Close() closes the TCP connection, which wakes both sides. Deadlines are
// those of the TcpConn. After the handshake OpenSSL never reads a byte
// beyond the records it needs (read-ahead is off), which is what lets
// ReleasePlain hand the stream over.
class TlsConn final : public Conn {
 public:
  // Where the sessions the server issues on this connection are kept.
  struct SessionSlot {
    std::shared_ptr<TlsSessionCache> cache;
    std::string key;
  };

  // Takes ownership of `ssl`, whose handshake over `tcp` is complete, and
  // of the slot its session callback refers to; made by TlsClientHandshake.
  // `held`: the socket holds back partial packets (see HoldWrites).
  TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<const TlsClientConfig> cfg, SSL* ssl,
          std::unique_ptr<SessionSlot> slot = nullptr, bool held = false);
  ~TlsConn() override;  // frees the SSL object; sends nothing
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // ErrEOF() after the peer's close_notify or its TCP end of stream.
  ReadResult Read(void* buf, size_t len) override;
  Err Write(const void* buf, size_t len) override;
  // Sends close_notify, then shuts down the TCP write side; reading goes on.
  Err CloseWrite() override;
  Err Close() override;
  std::string LocalAddr() const override { return tcp_->LocalAddr(); }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }
  Err SetDeadline(Deadline d) override { return tcp_->SetDeadline(d); }
  Err SetReadDeadline(Deadline d) override { return tcp_->SetReadDeadline(d); }
  Err SetWriteDeadline(Deadline d) override { return tcp_->SetWriteDeadline(d); }

  // Single attempts that never wait and ignore deadlines, for a relay that
  // polls the socket (Fd()) itself; each is one SSL call under the lock.
  // Outcomes and error texts are those of Read, Write and CloseWrite, plus
  // "nothing can move now": a read of 0 bytes without an error, *moved 0
  // without an error, or CloseWrite's *wait set; *wait then tells which
  // readiness of Fd() to wait for (POLLIN or POLLOUT). A write that has to
  // wait must be repeated with the same bytes (pointer and length); it
  // moves all of them or none.
  ReadResult TryRead(void* buf, size_t len, short* wait);
  Err TryWrite(const void* buf, size_t len, size_t* moved, short* wait);
  Err TryCloseWrite(short* wait);
  int Fd() const { return tcp_->Fd(); }

  // Holds what is written from now on in the socket (TCP_CORK on Linux,
  // gathered into one write on Windows: os::HoldPartialPackets) until the
  // next read of any kind, Flush(), CloseWrite() or ReleasePlain(), so that
  // the records of one request, written one by one, leave in as few packets
  // as possible. On a link with delay a request split over packets is
  // complete only when its slowest packet arrives. The kernel lets held
  // bytes go after 200 ms at most, so a caller that never reads stalls, but
  // never for long.
  void HoldWrites();
  // Sends what HoldWrites held; writes go out at once again.
  void Flush();

  // The negotiated protocol, e.g. "TLSv1.3".
  std::string Version() const;
  // Whether the handshake resumed an earlier session.
  bool Resumed() const { return resumed_; }

  // Leaves TLS and hands back the TCP connection: the stream goes on in
  // plain from the first byte behind the last TLS record read. Fails (and
  // changes nothing) when decrypted or undecrypted TLS bytes are still
  // buffered. No close_notify is sent. Afterwards this object is unusable
  // (its calls fail with ErrClosed) and does not close the connection.
  // Must not race with Read/Write on this object.
  Err ReleasePlain(std::shared_ptr<TcpConn>* out);

 private:
  // Ends HoldWrites; called with ssl_mu_ held.
  void releaseHeldLocked();
  // The error of a failed SSL call; called with ssl_mu_ held.
  Err sslErrLocked(const char* op, int sslerr, int saved_errno);

  const std::shared_ptr<TcpConn> tcp_;
  const std::shared_ptr<const TlsClientConfig> cfg_;  // keeps the SSL_CTX alive
  // Referred to by the SSL object's session callback; outlives the SSL.
  const std::unique_ptr<SessionSlot> slot_;
  const bool resumed_;
  // Set by Close() and ReleasePlain(); afterwards every call fails.
  std::atomic<bool> closed_{false};
  mutable std::mutex ssl_mu_;
  SSL* ssl_;                        // guarded by ssl_mu_; null after ReleasePlain
  bool close_notify_sent_ = false;  // guarded by ssl_mu_
  bool held_ = false;               // guarded by ssl_mu_: writes are held
};

}  // namespace gw::net
