/*
 * Keeps resumable TLS sessions in one list per key, newest first, with a mutex held around each
 * use of the map. Put adds at the front, Take copies the front entry and leaves the original in
 * place, and Drop removes the entry a failed handshake had offered.
 */
#include "internal/net/tls_session_cache.h"

#include <cstring>
#include <ctime>

namespace gw::net {
namespace {

// Drop gets the copy Take made, so the pointers differ and the ids decide; two empty ids never
// match.
bool SameSession(const SSL_SESSION* a, const SSL_SESSION* b) {
  if (a == b) return true;
  unsigned int la = 0, lb = 0;
  const unsigned char* ia = SSL_SESSION_get_id(a, &la);
  const unsigned char* ib = SSL_SESSION_get_id(b, &lb);
  return la != 0 && la == lb && std::memcmp(ia, ib, la) == 0;
}

// The last second already counts as expired: time 1000 with timeout 300 ends at 1300.
bool Expired(const SSL_SESSION* s, time_t now) {
  return SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now;
}

}  // namespace

SslSessionPtr TlsSessionCache::Take(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  auto& list = it->second;
  time_t now = std::time(nullptr);
  while (!list.empty() && Expired(list.front().get(), now)) list.pop_front();
  // A copy: OpenSSL marks the session object of a connection that ends
  // without close_notify as not resumable, and this one stays here.
  SslSessionPtr out(list.empty() ? nullptr : SSL_SESSION_dup(list.front().get()));
  // Must follow the copy, since erasing destroys `list`.
  if (list.empty()) sessions_.erase(it);
  return out;
}

void TlsSessionCache::Put(const std::string& key, SslSessionPtr s) {
  // Null arrives here when the caller's SSL_SESSION_dup failed.
  if (!s || !SSL_SESSION_is_resumable(s.get())) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto& list = sessions_[key];
  list.push_front(std::move(s));
  while (list.size() > kPerServer) list.pop_back();
}

void TlsSessionCache::Drop(const std::string& key, const SSL_SESSION* s) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto& list = it->second;
  for (auto i = list.begin(); i != list.end(); ++i) {
    if (SameSession(i->get(), s)) {
      list.erase(i);
      break;
    }
  }
  if (list.empty()) sessions_.erase(it);
}

// Expired sessions not yet removed by Take are counted too.
size_t TlsSessionCache::Count(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? 0 : it->second.size();
}

}  // namespace gw::net
