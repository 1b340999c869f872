/*
 * Runs LoadRoots on files and directories made for the test, and PlatformRootSources on a changed
 * environment. Each search case pairs its sources with two results: the found flag, and whether
 * the returned store verifies the test server's certificate, which shows what was really loaded.
 * The fixture gives each test a fresh directory, removed afterwards.
 */
#include "internal/net/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test/cpp/test_certs.h"

namespace gw::net {
namespace {

using gw::test::Certs;
namespace fs = std::filesystem;

// Whether `store` verifies the test server's certificate.
bool TrustsTestServer(X509_STORE* store) {
  BIO* bio = BIO_new_mem_buf(Certs().server.cert_pem.data(),
                             static_cast<int>(Certs().server.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // A hashed directory is read only here, when verification looks up the issuer by its subject
  // hash.
  bool ok = leaf && ctx && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 &&
            X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  return ok;
}

// The file name under which OpenSSL looks for a certificate in a hashed directory. The hash is
// padded to eight hex digits, so 0x1a2b3c gives "001a2b3c.0"; IsHashedName wants the dot at index
// 8.
std::string SubjectHashName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

class SystemRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw-roots-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Put(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // LoadRoots reads it.
    std::ofstream(p) << text;
    return p.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(SystemRootsTest, SearchOrder) {
  const std::string ca = Certs().ca.cert_pem, other = Certs().other_ca.cert_pem;
  std::string garbage = Put("garbage.pem", "not a certificate\n");
  std::string test_ca = Put("ca.pem", "junk\n" + ca);
  std::string other_ca = Put("other.pem", other);
  std::string hashed = Put("hashed/" + SubjectHashName(ca), ca);
  // The same CA as in the hashed directory, so only the file name differs.
  Put("unhashed/ca.pem", ca);
  std::string hashed_dir = Path("hashed"), unhashed_dir = Path("unhashed");
  std::string missing = Path("missing.pem");

  struct Case {
    const char* what;
    RootSources src;
    bool found;
    bool trusts;
  };
  // Sources are in the order certFile, certDir, bundles, dirs. In the second case other_ca loads a
  // certificate and ends the bundle loop before test_ca, so found is true but the server is not
  // trusted.
  const Case cases[] = {
      {"the first bundle that holds a certificate",
       {"", "", {missing, garbage, test_ca, other_ca}, {}},
       true,
       true},
      {"only the first bundle found is read", {"", "", {other_ca, test_ca}, {}}, true, false},
      {"then the hashed directories", {"", "", {missing}, {unhashed_dir, hashed_dir}}, true, true},
      {"a directory without hashed names is no root", {"", "", {}, {unhashed_dir}}, false, false},
      {"nothing anywhere", {"", "", {missing, garbage}, {Path("none")}}, false, false},
      {"SSL_CERT_FILE wins", {test_ca, "", {other_ca}, {}}, true, true},
      {"SSL_CERT_FILE alone, also when it holds nothing",
       {garbage, "", {test_ca}, {hashed_dir}},
       false,
       false},
      {"SSL_CERT_DIR, a list", {"", Path("none") + ":" + hashed_dir, {other_ca}, {}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the opposite of what is expected, so the case passes only if LoadRoots writes it.
    bool found = !c.found;
    X509StorePtr store = LoadRoots(c.src, &found);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(TrustsTestServer(store.get()), c.trusts);
  }
}

TEST(PlatformRootSourcesTest, ReadsTheEnvironment) {
  const char* old = getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the text that getenv returned; after this, old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", "/x/y.pem", 1);
  RootSources s = PlatformRootSources();
  // Restored before the checks, so a failing ASSERT cannot leave the changed value to later tests.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ(s.certFile, "/x/y.pem");
  ASSERT_FALSE(s.bundles.empty());
  EXPECT_EQ(s.bundles.front(), "/etc/ssl/certs/ca-certificates.crt");
  for (const char* p : {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    EXPECT_NE(std::find(s.bundles.begin(), s.bundles.end(), p), s.bundles.end()) << p;
  }
}

}  // namespace
}  // namespace gw::net
