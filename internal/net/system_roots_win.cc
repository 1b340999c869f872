#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
// wincrypt.h names as macros types that OpenSSL declares.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/net/system_roots.h"

namespace gw::net {
namespace {

struct StoreClose {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};

// Adds each certificate of one system store's ROOT list; how many were added.
int AddFrom(DWORD location, X509_STORE* store) {
  std::unique_ptr<void, StoreClose> sys(::CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT"));
  if (!sys) return 0;
  int added = 0;
  // Each call frees the previous context; the loop ends with null.
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(sys.get(), nullptr); c;
       c = ::CertEnumCertificatesInStore(sys.get(), c)) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    // A certificate in both stores is already there: not an error.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();
  return added;
}

}  // namespace

int AddSystemStoreRoots(X509_STORE* store) {
  return AddFrom(CERT_SYSTEM_STORE_CURRENT_USER, store) +
         AddFrom(CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
}

}  // namespace gw::net
