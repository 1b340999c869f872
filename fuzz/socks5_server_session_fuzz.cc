// The server's side of one client connection up to the request: Negotiate
// and GetRequest over a scripted connection, against the reference reading
// of the messages and the replies the server must send.
//
// Input: a settings byte (bit 0: the server uses username/password, with
// the credentials below, instead of no authentication; bit 1: every write
// fails), a byte choosing the read sizes (see ChunkLimit), then what the
// client sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "fuzz/socks5_model.h"
#include "internal/base/error.h"
#include "pkg/socks5/server.h"

using namespace gw;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kUser = "alice";
const std::string kPass = "s3cret";

struct Expected {
  Err err;
  std::vector<Bytes> writes;  // the replies, one Write each
  fuzz::ModelRequestMsg request;
};

// What a server with `method` and the core's commands (CONNECT, UDP
// ASSOCIATE) does with the stream; `writeErr` is what every write returns.
Expected Model(fuzz::ModelStream& m, uint8_t method, const Err& writeErr) {
  Expected x;
  // Records a reply and tells whether the server goes on after it.
  auto reply = [&](Bytes b) {
    x.writes.push_back(std::move(b));
    if (writeErr) x.err = writeErr;
    return !writeErr;
  };

  Bytes methods;
  if ((x.err = fuzz::ModelNegotiation(m, &methods))) return x;
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    if (reply({5, 0xFF})) x.err = socks5::ErrNoAcceptableMethod();
    return x;
  }
  if (!reply({5, method})) return x;
  if (method == socks5::kMethodUserPass) {
    std::string user, pass;
    if ((x.err = fuzz::ModelUserPass(m, &user, &pass))) return x;
    const bool ok = user == kUser && pass == kPass;
    if (!reply({1, static_cast<uint8_t>(ok ? 0 : 1)})) return x;
    if (!ok) {
      x.err = socks5::ErrUserPassAuth();
      return x;
    }
  }
  if ((x.err = fuzz::ModelRequest(m, &x.request))) return x;
  if (x.request.cmd != socks5::kCmdConnect && x.request.cmd != socks5::kCmdUDP) {
    Bytes fail = {5, 7, 0, x.request.atyp == 4 ? uint8_t{4} : uint8_t{1}};
    fail.resize(x.request.atyp == 4 ? 22 : 10, 0);
    if (reply(std::move(fail))) x.err = socks5::ErrUnsupportCmd();
  }
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t method = (data[0] & 1) ? socks5::kMethodUserPass : socks5::kMethodNone;
  static const Err* kWriteErr = new Err(NewErr("write: broken pipe"));
  const Err writeErr = (data[0] & 2) ? *kWriteErr : nullptr;
  const std::span<const uint8_t> stream(data + 2, size - 2);

  fuzz::ModelStream m{stream};
  const Expected want = Model(m, method, writeErr);

  std::vector<Bytes> writes;
  fuzz::ScriptedConn c(stream, data[1], writeErr,
                       [&](const uint8_t* p, size_t n) { writes.emplace_back(p, p + n); });
  socks5::Server s;
  s.Method = method;
  s.UserName = kUser;
  s.Password = kPass;
  s.SupportedCommands = {socks5::kCmdConnect, socks5::kCmdUDP};

  socks5::Request got;
  Err e = s.Negotiate(c);
  if (!e) e = s.GetRequest(c, &got);

  FUZZ_CHECK(e == want.err);
  FUZZ_CHECK(c.In().Consumed() == m.pos);
  FUZZ_CHECK(c.In().AskedEnd() == m.asked);
  FUZZ_CHECK(c.Writes() == want.writes.size());
  if (!writeErr) FUZZ_CHECK(writes == want.writes);
  if (!e) {
    FUZZ_CHECK(got.Cmd == want.request.cmd && got.Atyp == want.request.atyp);
    FUZZ_CHECK(got.DstAddr == want.request.addr);
    FUZZ_CHECK(socks5::PortValue(got.DstPort) == want.request.port);
  }
  return 0;
}
