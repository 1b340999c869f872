// Certificates for TLS tests, generated in memory (EC P-256) once per process.
#pragma once

#include <string>

namespace gw::test {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
};

struct TestCerts {
  CertAndKey ca;            // the test CA
  CertAndKey server;        // signed by `ca`: IP 127.0.0.1, IP ::1, DNS localhost
  CertAndKey other_ca;      // an unrelated CA
  CertAndKey other_server;  // signed by `other_ca`, same names as `server`
  CertAndKey wrong_name;    // signed by `ca`, names only DNS other.example
  CertAndKey cn_only;       // signed by `ca`, CN localhost and no subjectAltName
};

// Built on first use (thread-safe); valid for the life of the process.
// Certificates are valid from one hour ago for 30 days.
const TestCerts& Certs();

}  // namespace gw::test
