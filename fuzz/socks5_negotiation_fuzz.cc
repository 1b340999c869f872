// NewNegotiationRequestFrom against the reference reading.
//
// Input: one byte choosing the read sizes (see ChunkLimit), then the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "fuzz/socks5_model.h"
#include "pkg/socks5/client_side.h"

using namespace gw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  fuzz::ModelStream m{stream};
  std::vector<uint8_t> wantMethods;
  const Err want = fuzz::ModelNegotiation(m, &wantMethods);

  fuzz::ScriptedReader r(stream, data[0]);
  socks5::NegotiationRequest got;
  const Err e = socks5::NewNegotiationRequestFrom(r, &got);

  FUZZ_CHECK(e == want);  // the same error value, or both null
  FUZZ_CHECK(r.Consumed() == m.pos);
  FUZZ_CHECK(r.AskedEnd() == m.asked);
  if (!e) {
    FUZZ_CHECK(got.Ver == socks5::kVer);
    FUZZ_CHECK(got.NMethods == wantMethods.size());
    FUZZ_CHECK(got.Methods == wantMethods);
  }
  return 0;
}
