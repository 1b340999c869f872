/*
 * Builds two certificate authorities and four server certificates in memory and hands them out as
 * PEM text. Build makes a fresh key for each certificate, has MakeCert fill and sign it, and turns
 * the pairs into strings once all exist. A CA must be made before the certificates it signs,
 * because MakeCert reads the issuer's name and key identifier from it. Keys, certificates and BIOs
 * live in smart pointers, so a failed Check, which throws, releases them on the way out. Certs
 * runs Build once and shares the result.
 */
#include "test/cpp/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace gw::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "EVP_EC_gen");
  return k;
}

// The context lets OpenSSL derive values from the certificates: "hash" digests the subject's
// public key, and "keyid:always" copies the issuer's key identifier. The subject's key must
// therefore be set, and the issuer's identifier present, before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  // Position -1 appends. The certificate stores its own copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed CA.
CertPtr MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                 long serial) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The encoded field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("gw tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (san) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, or 0 on failure.
  Check(X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and carry no terminating NUL, so they are copied by length before
  // the caller frees it.
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

CertAndKey Pems(X509* cert, EVP_PKEY* key) { return {CertPem(cert), KeyPem(key)}; }

TestCerts Build() {
  static const char kServerNames[] = "IP:127.0.0.1,IP:::1,DNS:localhost";
  TestCerts out;
  KeyPtr ca_key = NewKey();
  CertPtr ca = MakeCert("gw test CA", ca_key.get(), nullptr, nullptr, nullptr, 1);
  KeyPtr server_key = NewKey();
  CertPtr server = MakeCert("localhost", server_key.get(), ca.get(), ca_key.get(), kServerNames, 2);
  KeyPtr other_ca_key = NewKey();
  CertPtr other_ca = MakeCert("gw other CA", other_ca_key.get(), nullptr, nullptr, nullptr, 3);
  KeyPtr other_key = NewKey();
  CertPtr other_server =
      MakeCert("localhost", other_key.get(), other_ca.get(), other_ca_key.get(), kServerNames, 4);
  KeyPtr wrong_key = NewKey();
  // Chains to the same CA as server, which leaves the host name as the reason for a client to
  // reject it.
  CertPtr wrong =
      MakeCert("other.example", wrong_key.get(), ca.get(), ca_key.get(), "DNS:other.example", 5);
  KeyPtr cn_key = NewKey();
  CertPtr cn_only = MakeCert("localhost", cn_key.get(), ca.get(), ca_key.get(), nullptr, 6);
  out.ca = Pems(ca.get(), ca_key.get());
  out.server = Pems(server.get(), server_key.get());
  out.other_ca = Pems(other_ca.get(), other_ca_key.get());
  out.other_server = Pems(other_server.get(), other_key.get());
  out.wrong_name = Pems(wrong.get(), wrong_key.get());
  out.cn_only = Pems(cn_only.get(), cn_key.get());
  return out;
}

}  // namespace

const TestCerts& Certs() {
  // If Build throws, the static stays uninitialised and the next call tries again.
  static const TestCerts certs = Build();
  return certs;
}

}  // namespace gw::test
