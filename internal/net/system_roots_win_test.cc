// The Windows certificate store as a source of roots: a CA in the ROOT
// store verifies what it signed, an unknown CA's does not.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "internal/net/system_roots.h"
#include "internal/net/tls.h"
#include "test/cpp/test_certs.h"

namespace gw::net {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr FromPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool Verifies(X509_STORE* store, const std::string& leafPem) {
  X509Ptr leaf = FromPem(leafPem);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!leaf || !ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), nullptr) != 1)
    return false;
  return X509_verify_cert(ctx.get()) == 1;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// wine's ROOT store is made from the host's bundle on every open and keeps
// nothing added to it, so the CA comes in from outside: scripts/mingw.js
// test-engine runs this test once more with the host's bundle replaced, in a
// private mount namespace, by one that holds its CA, and names a leaf that CA
// signed (GW_TEST_STORE_LEAF) and one an unknown CA signed
// (GW_TEST_STORE_OTHER_LEAF).
TEST(SystemStoreRoots, ACaInTheRootStoreVerifiesAndAnUnknownOneDoesNot) {
  const char* leafPath = std::getenv("GW_TEST_STORE_LEAF");
  const char* otherPath = std::getenv("GW_TEST_STORE_OTHER_LEAF");
  if (!leafPath || !otherPath) {
    GTEST_SKIP() << "needs a CA placed in the ROOT store (run by scripts/mingw.js test-engine)";
  }
  ASSERT_TRUE(InitTlsLibrary());
  const std::string leaf = ReadFile(leafPath);
  const std::string other = ReadFile(otherPath);
  ASSERT_FALSE(leaf.empty());
  ASSERT_FALSE(other.empty());

  X509StorePtr store(X509_STORE_new());
  EXPECT_GT(AddSystemStoreRoots(store.get()), 0);
  EXPECT_TRUE(Verifies(store.get(), leaf));
  EXPECT_FALSE(Verifies(store.get(), other));

  // The platform's roots, as a caCert of '' gets them.
  bool found = false;
  X509StorePtr platform = LoadRoots(PlatformRootSources(), &found);
  ASSERT_TRUE(platform);
  EXPECT_TRUE(found);
  EXPECT_TRUE(Verifies(platform.get(), leaf));
  EXPECT_FALSE(Verifies(platform.get(), other));
}

// Without it, the process's own test CA is in no store.
TEST(SystemStoreRoots, AnUnknownCaDoesNotVerify) {
  ASSERT_TRUE(InitTlsLibrary());
  X509StorePtr store(X509_STORE_new());
  AddSystemStoreRoots(store.get());
  EXPECT_FALSE(Verifies(store.get(), test::Certs().server.cert_pem));
}

}  // namespace
}  // namespace gw::net
