// The platform's trusted root certificates: where they are looked for and
// how they are loaded.
//
// OpenSSL is linked into the engine statically, so its own default paths are
// those of the machine it was built on, which other distributions do not
// have. The locations are listed here instead, each with the systems that
// use it. Another platform's store (a system certificate API) is one more
// source beside this one.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace gw::net {

// The text of a handshake, and of the log line, when the platform's roots
// were asked for and none was found anywhere.
inline constexpr const char* kNoRootsText =
    "tls: no trusted root certificates found (set SSL_CERT_FILE or caCert)";

// Where roots are looked for.
struct RootSources {
  // SSL_CERT_FILE and SSL_CERT_DIR. When either is set, it is used alone and
  // the well-known locations are not searched.
  std::string certFile;
  std::string certDir;
  // Bundle files: the first that holds a certificate is loaded.
  std::vector<std::string> bundles;
  // Hashed directories (OpenSSL's c_rehash layout): each one that holds a
  // hashed entry is searched during verification.
  std::vector<std::string> dirs;
};

// This platform's well-known locations, with SSL_CERT_FILE and SSL_CERT_DIR
// read from the environment now.
RootSources PlatformRootSources();

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Adds the roots of the system's own certificate store, where the system
// keeps one apart from files (Windows: the current user's and the machine's
// ROOT stores); returns how many were added. Nothing (0) on Linux, whose
// store is the files above. Any thread.
int AddSystemStoreRoots(X509_STORE* store);

// A new store made from `sources`, and the system's own store
// (AddSystemStoreRoots) unless SSL_CERT_FILE or SSL_CERT_DIR were given. `*found` tells whether any
// root was found (a certificate loaded, or a directory with hashed entries); a store that holds
// nothing is still returned. Null only when OpenSSL cannot make a store. Any thread.
// TlsClientConfig::DefaultRoots keeps the process's one store, loaded from PlatformRootSources().
X509StorePtr LoadRoots(const RootSources& sources, bool* found);

}  // namespace gw::net
