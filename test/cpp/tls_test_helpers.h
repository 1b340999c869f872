// What the TLS tests share: a client configuration that trusts the test CA,
// and the options of a test server serving one certificate.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/net/tls.h"
#include "test/cpp/test_certs.h"
#include "test/cpp/tls_test_server.h"

namespace gw::test {

inline std::shared_ptr<const net::TlsClientConfig> TrustTestCa() {
  std::shared_ptr<const net::TlsClientConfig> cfg;
  Err e = net::TlsClientConfig::FromPem(Certs().ca.cert_pem, &cfg);
  EXPECT_EQ(ErrText(e), "");
  return cfg;
}

inline TlsTestServer::Options Serving(const CertAndKey& ck,
                                      TlsTestServer::Version v = TlsTestServer::Version::kAny,
                                      std::string ip = "127.0.0.1") {
  TlsTestServer::Options o;
  o.cert_pem = ck.cert_pem;
  o.key_pem = ck.key_pem;
  o.version = v;
  o.bind_ip = std::move(ip);
  return o;
}

}  // namespace gw::test
