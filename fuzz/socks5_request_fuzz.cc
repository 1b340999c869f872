// NewRequestFrom against the reference reading, then HostPort and Address of
// every request that parses.
//
// Input: one byte choosing the read sizes (see ChunkLimit), then the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_io.h"
#include "fuzz/socks5_model.h"
#include "pkg/socks5/client_side.h"

using namespace gw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  fuzz::ModelStream m{stream};
  fuzz::ModelRequestMsg want;
  const Err wantErr = fuzz::ModelRequest(m, &want);

  fuzz::ScriptedReader r(stream, data[0]);
  socks5::Request got;
  const Err e = socks5::NewRequestFrom(r, &got);

  FUZZ_CHECK(e == wantErr);
  FUZZ_CHECK(r.Consumed() == m.pos);
  FUZZ_CHECK(r.AskedEnd() == m.asked);
  if (e) return 0;

  FUZZ_CHECK(got.Ver == socks5::kVer);
  FUZZ_CHECK(got.Cmd == want.cmd && got.Rsv == want.rsv && got.Atyp == want.atyp);
  FUZZ_CHECK(got.DstAddr == want.addr);
  FUZZ_CHECK(socks5::PortValue(got.DstPort) == want.port);

  const auto [host, port] = got.HostPort();
  FUZZ_CHECK(port == want.port);
  fuzz::CheckDestinationText(got.Atyp, got.DstAddr, port, host, got.Address());
  return 0;
}
