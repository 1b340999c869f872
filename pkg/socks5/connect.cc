#include "pkg/socks5/connect.h"

#include "pkg/socks5/client_side.h"
#include "pkg/socks5/server_side.h"

namespace gw::socks5 {

Err Request::Connect(net::Writer& w, const DialFunc& dial, net::ConnPtr* out,
                     const SelfAddress* self) const {
  // The failure reply's write error, when there is one, is what the caller
  // can act on: the client no longer hears us.
  auto failWith = [&](uint8_t rep, Err why) {
    WriteResult wr = NewFailReply(rep, Atyp).WriteTo(w);
    return wr.err ? wr.err : why;
  };
  auto fail = [&](Err why) { return failWith(kRepHostUnreachable, std::move(why)); };

  // A literal is refused before anything is dialed; a name only once the
  // new connection shows where it went.
  if (self && self->Reaches(Address())) {
    return failWith(kRepConnectionNotAllowed, ErrSelfConnect());
  }
  auto [host, port] = HostPort();
  net::ConnPtr rc;
  Err err = dial ? dial(Atyp, host, port, &rc) : NewErr("socks5: no dial function");
  if (!err && !rc) err = NewErr("socks5: dial returned no connection");
  if (err) return fail(err);
  if (self && self->Reaches(rc->RemoteAddr())) {
    (void)rc->Close();
    return failWith(kRepConnectionNotAllowed, ErrSelfConnect());
  }

  uint8_t atyp = 0;
  std::vector<uint8_t> addr;
  PortBytes bndPort{};
  if (Err e = ParseAddress(rc->LocalAddr(), &atyp, &addr, &bndPort)) {
    (void)rc->Close();
    return fail(e);
  }
  // ParseAddress gives a name with its length byte, which NewReply adds.
  if (atyp == kATYPDomain && !addr.empty()) addr.erase(addr.begin());
  WriteResult wr = NewReply(kRepSuccess, atyp, std::move(addr), bndPort).WriteTo(w);
  if (wr.err) {
    (void)rc->Close();
    return wr.err;
  }
  *out = std::move(rc);
  return nullptr;
}

}  // namespace gw::socks5
