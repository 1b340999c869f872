#include "internal/net/system_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "internal/net/tls.h"

namespace gw::net {
namespace {

// The bundle files of the systems we run on, the most common first. Several
// systems keep the same file under two of these names (one a link to the
// other); only the first found is read.
const char* const kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+, CentOS, Rocky
    "/etc/ssl/cert.pem",                                  // Alpine, OpenBSD
    "/usr/local/etc/ssl/cert.pem",                        // FreeBSD
    "/usr/local/share/certs/ca-root-nss.crt",             // DragonFly BSD
    "/etc/openssl/certs/ca-certificates.crt",             // NetBSD
};

// Directories of certificates named by subject hash.
const char* const kDirs[] = {
    "/etc/ssl/certs",                // Debian family, SUSE, Alpine
    "/etc/pki/tls/certs",            // Fedora, RHEL
    "/system/etc/security/cacerts",  // Android
    "/usr/local/share/certs",        // FreeBSD
    "/etc/openssl/certs",            // NetBSD
};

// Bundles are a few hundred KiB; anything far larger is not one.
constexpr std::uintmax_t kMaxBundleBytes = 32u << 20;

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxBundleBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// "1a2b3c4d.0": the name c_rehash gives a certificate (CRLs are "….r0").
bool IsHashedName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot != 8 || name.size() == 9) return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool HoldsHashedEntry(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsHashedName(it->path().filename().string())) return true;
  }
  return false;
}

// Adds `dirs` (colon-separated, as OpenSSL takes them) to the store's
// lookup; true when one of them holds a hashed entry.
bool AddDirs(X509_STORE* store, const std::string& dirs) {
  bool any = false;
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && HoldsHashedEntry(dir) && X509_STORE_load_path(store, dir.c_str()) == 1) {
      any = true;
    }
    pos = end + 1;
  }
  ERR_clear_error();
  return any;
}

int AddFile(X509_STORE* store, const std::string& path) {
  std::string pem;
  if (!ReadSmallFile(path, &pem)) return 0;
  return AddPemCertificates(store, pem);
}

}  // namespace

RootSources PlatformRootSources() {
  RootSources s;
  if (const char* f = std::getenv("SSL_CERT_FILE")) s.certFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) s.certDir = d;
  s.bundles.assign(std::begin(kBundles), std::end(kBundles));
  s.dirs.assign(std::begin(kDirs), std::end(kDirs));
  return s;
}

X509StorePtr LoadRoots(const RootSources& sources, bool* found) {
  *found = false;
  if (!InitTlsLibrary()) return nullptr;
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    ERR_clear_error();
    return nullptr;
  }
  if (!sources.certFile.empty() || !sources.certDir.empty()) {
    if (!sources.certFile.empty() && AddFile(store.get(), sources.certFile) > 0) *found = true;
    if (!sources.certDir.empty() && AddDirs(store.get(), sources.certDir)) *found = true;
    return store;
  }
  for (const std::string& bundle : sources.bundles) {
    if (AddFile(store.get(), bundle) > 0) {
      *found = true;
      break;
    }
  }
  for (const std::string& dir : sources.dirs) {
    if (AddDirs(store.get(), dir)) *found = true;
  }
  if (AddSystemStoreRoots(store.get()) > 0) *found = true;
  return store;
}

}  // namespace gw::net
