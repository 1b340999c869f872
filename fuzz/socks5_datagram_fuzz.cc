// NewDatagramFromBytes against the layout of the UDP request header, then
// Address of every datagram that parses.
//
// Input: the datagram as received.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "fuzz/socks5_model.h"
#include "pkg/socks5/client_side.h"

using namespace gw;

namespace {

// Where the address ends (the port follows), or 0 when the header cannot
// be complete.
size_t AddressEnd(std::span<const uint8_t> b) {
  if (b.size() < 4) return 0;
  switch (b[3]) {
    case 1:
      return 8;
    case 4:
      return 20;
    case 3:
      return b.size() >= 5 && b[4] != 0 ? 5 + static_cast<size_t>(b[4]) : 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> b(data, size);
  const size_t h = AddressEnd(b);
  // A header, its port and at least one payload byte.
  const bool valid = h != 0 && size > h + 2;

  socks5::Datagram d;
  const Err e = socks5::NewDatagramFromBytes(b, &d);
  if (!valid) {
    FUZZ_CHECK(e == socks5::ErrBadRequest());
    return 0;
  }
  FUZZ_CHECK(e == nullptr);
  FUZZ_CHECK(d.Rsv[0] == data[0] && d.Rsv[1] == data[1]);
  FUZZ_CHECK(d.Frag == data[2] && d.Atyp == data[3]);
  FUZZ_CHECK(d.DstAddr == std::vector<uint8_t>(data + 4, data + h));
  FUZZ_CHECK(d.DstPort[0] == data[h] && d.DstPort[1] == data[h + 1]);
  FUZZ_CHECK(d.Data == std::vector<uint8_t>(data + h + 2, data + size));

  fuzz::CheckDestinationText(d.Atyp, d.DstAddr, socks5::PortValue(d.DstPort),
                             socks5::HostText(d.Atyp, d.DstAddr), d.Address());
  return 0;
}
