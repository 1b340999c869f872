// ParseNumericHost on the input as a host, held to the resolver: whatever
// getaddrinfo with AI_NUMERICHOST reads as an address the parser reads as
// the same address, and nothing else, so that the lists and the self-check
// never read a host otherwise than the dialer. The one difference allowed is
// a zone the resolver cannot use: the parser leaves zones unchecked, and such
// a host is then dialed nowhere. A host the resolver takes for no host ("*")
// is the loopback addresses. Every address read also reads back from its
// text unchanged. AI_NUMERICHOST sends no query.
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_io.h"
#include "internal/net/numeric_host.h"

using namespace gw;

namespace {

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddrInfoPtr Numeric(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // The dialer asks for an empty host as for none.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), "80", &hints, &res) != 0) res = nullptr;
  return AddrInfoPtr(res, &freeaddrinfo);
}

bool SameAddress(const net::NumericHost& h, const addrinfo* ai) {
  if (ai->ai_family != h.family) return false;
  if (h.family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == h.v4.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, &h.v6,
                     sizeof h.v6) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  net::NumericHost h;
  const bool parsed = net::ParseNumericHost(host, &h);
  if (host.find('\0') != std::string::npos) {
    FUZZ_CHECK(!parsed);
    return 0;
  }
  const AddrInfoPtr res = Numeric(host);
  if (net::IsNoHost(host)) {
    // No host: the loopback addresses, and not a number.
    FUZZ_CHECK(res && !parsed);
    for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
      net::NumericHost loopback;
      const char* text = ai->ai_family == AF_INET ? "127.0.0.1" : "::1";
      FUZZ_CHECK(net::ParseNumericHost(text, &loopback) && SameAddress(loopback, ai));
    }
    return 0;
  }
  if (res) {
    FUZZ_CHECK(parsed && SameAddress(h, res.get()));
  } else if (parsed) {
    // Only a zone may make the resolver refuse what the parser read.
    FUZZ_CHECK(h.family == AF_INET6 && h.zoned);
    const AddrInfoPtr bare = Numeric(host.substr(0, host.find('%')));
    FUZZ_CHECK(bare && SameAddress(h, bare.get()));
  }
  if (parsed) {
    net::NumericHost again;
    FUZZ_CHECK(net::ParseNumericHost(h.Text(), &again));
    FUZZ_CHECK(again.family == h.family && again.Text() == h.Text());
  }
  return 0;
}
