// ParseHttpConnectHead on the input as a request head, with credentials set.
//
// Every outcome is one of the proxy's statuses with a reason exactly when it
// is a refusal; an accepted request names a host and port that go back
// through AddressText and SplitHostPort unchanged, with the address type the
// platform's parser gives the host, and it carried the credentials' header.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_io.h"
#include "internal/net/conn.h"
#include "pkg/socks5/http_connect.h"
#include "pkg/socks5/util.h"

using namespace gw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  const socks5::HttpHeadResult r = socks5::ParseHttpConnectHead(head, "alice", "pa:ss");

  const int known[] = {socks5::kHttpOK, socks5::kHttpBadRequest, socks5::kHttpMethodNotAllowed,
                       socks5::kHttpProxyAuthRequired};
  FUZZ_CHECK(std::find(std::begin(known), std::end(known), r.Status) != std::end(known));
  FUZZ_CHECK((r.Why == nullptr) == (r.Status == socks5::kHttpOK));
  const std::string reply = socks5::HttpReply(r.Status);
  FUZZ_CHECK(reply.starts_with("HTTP/1.1 " + std::to_string(r.Status) + " "));
  FUZZ_CHECK(reply.ends_with("\r\n\r\n"));
  if (r.Status != socks5::kHttpOK) return 0;

  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  FUZZ_CHECK(lower.find("proxy-authorization") != std::string::npos);

  const socks5::HttpConnectRequest& q = r.Request;
  FUZZ_CHECK(!q.Host.empty() && q.Host.size() <= 255 && q.Port != 0);
  FUZZ_CHECK(q.Host.find('\0') == std::string::npos);
  uint8_t buf[16];
  if (inet_pton(AF_INET, q.Host.c_str(), buf) == 1) {
    FUZZ_CHECK(q.Atyp == socks5::kATYPIPv4);
  } else if (inet_pton(AF_INET6, q.Host.c_str(), buf) == 1) {
    FUZZ_CHECK(q.Atyp == socks5::kATYPIPv6);
  } else {
    FUZZ_CHECK(q.Atyp == socks5::kATYPDomain);
  }
  std::string host, port;
  FUZZ_CHECK(net::SplitHostPort(socks5::AddressText(q.Host, q.Port), &host, &port) == nullptr);
  FUZZ_CHECK(host == q.Host && port == std::to_string(q.Port));
  return 0;
}
