// Client TLS sessions kept for resumption, per server.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace gw::net {

struct SslSessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// The sessions of earlier verified handshakes, keyed by server (the verified
// host name and the address dialed), so that the next handshake with the same
// server can resume one instead of verifying the chain and signing again. A
// session is only ever offered under the key it was stored with.
//
// Belongs to one set of trust settings: whoever drops the settings drops the
// cache with them, so a changed CA always starts with full handshakes.
//
// Thread rules: every method may be called from any thread.
class TlsSessionCache {
 public:
  // Sessions kept per server, the newest first.
  static constexpr size_t kPerServer = 4;

  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // A copy of the newest unexpired session for `key`, or null. The session
  // stays for later handshakes until a newer one or its expiry replaces it:
  // servers that issue no new TLS 1.3 ticket on a resumed handshake (node's
  // TLS, for one) would otherwise be resumed twice and then never again.
  // Expired sessions are dropped on the way.
  SslSessionPtr Take(const std::string& key);
  // Keeps `s` as the newest session for `key`, dropping the oldest beyond
  // kPerServer. Sessions that cannot be resumed are not kept.
  void Put(const std::string& key, SslSessionPtr s);
  // Forgets `s`, or the session it was copied from (compared by session
  // id), e.g. after a handshake that offered it failed.
  void Drop(const std::string& key, const SSL_SESSION* s);
  // Sessions kept for `key`.
  size_t Count(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<SslSessionPtr>> sessions_;  // guarded by mu_; newest first
};

}  // namespace gw::net
