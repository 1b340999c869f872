// NewUserPassNegotiationRequestFrom against the reference reading.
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

  // The model reads first; its position and furthest ask become the expectations below. For stream
  // 01 01 61 01 it consumes 4 bytes, asks up to offset 5 for the password and returns ErrEOF.
  fuzz::ModelStream m{stream};
  std::string wantUser, wantPass;
  const Err want = fuzz::ModelUserPass(m, &wantUser, &wantPass);

  fuzz::ScriptedReader r(stream, data[0]);
  socks5::UserPassNegotiationRequest got;
  const Err e = socks5::NewUserPassNegotiationRequestFrom(r, &got);

  FUZZ_CHECK(e == want);
  FUZZ_CHECK(r.Consumed() == m.pos);
  FUZZ_CHECK(r.AskedEnd() == m.asked);
  // Fields are compared only on success, since the model fills wantUser before the password read
  // that may still fail.
  if (!e) {
    FUZZ_CHECK(got.Ver == socks5::kUserPassVer);
    FUZZ_CHECK(got.Ulen == wantUser.size() && got.Uname == wantUser);
    FUZZ_CHECK(got.Plen == wantPass.size() && got.Passwd == wantPass);
  }
  return 0;
}
