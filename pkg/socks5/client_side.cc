/*
 * Parses what a SOCKS5 client sends: the method negotiation, the username/password message, the
 * request and the UDP datagram. The stream parsers read just the bytes that the fixed fields and
 * length bytes announce, so what follows stays in the reader for the next step, and they return
 * read errors unchanged. Requests and datagrams store a domain address with its length byte in
 * front.
 */
#include "pkg/socks5/client_side.h"

namespace gw::socks5 {

Err NewNegotiationRequestFrom(net::Reader& r, NegotiationRequest* out) {
  uint8_t head[2];
  if (Err e = net::ReadFull(r, head, sizeof head)) return e;
  if (head[0] != kVer) return ErrVersion();
  if (head[1] == 0) return ErrBadRequest();
  out->Ver = head[0];
  out->NMethods = head[1];
  out->Methods.resize(head[1]);
  // The fields of *out are already set here, so its contents count only when this read succeeds.
  return net::ReadFull(r, out->Methods.data(), out->Methods.size());
}

Err NewUserPassNegotiationRequestFrom(net::Reader& r, UserPassNegotiationRequest* out) {
  uint8_t head[2];
  if (Err e = net::ReadFull(r, head, sizeof head)) return e;
  if (head[0] != kUserPassVer) return ErrUserPassVersion();
  if (head[1] == 0) return ErrBadRequest();
  // The user name and the password length come in one read.
  std::string unameAndPlen(static_cast<size_t>(head[1]) + 1, '\0');
  if (Err e = net::ReadFull(r, unameAndPlen.data(), unameAndPlen.size())) return e;
  // With a name of 3 bytes, four were read and the fourth is the password length; it is taken off
  // before the rest becomes the name.
  auto plen = static_cast<uint8_t>(unameAndPlen.back());
  if (plen == 0) return ErrBadRequest();
  unameAndPlen.pop_back();
  out->Ver = head[0];
  out->Ulen = head[1];
  out->Uname = std::move(unameAndPlen);
  out->Plen = plen;
  out->Passwd.assign(plen, '\0');
  return net::ReadFull(r, out->Passwd.data(), out->Passwd.size());
}

Err NewRequestFrom(net::Reader& r, Request* out) {
  uint8_t head[4];
  if (Err e = net::ReadFull(r, head, sizeof head)) return e;
  // CMD and RSV are the server's business.
  if (head[0] != kVer) return ErrVersion();
  // Address and port are gathered in locals first, so a request that fails halfway leaves *out
  // untouched.
  std::vector<uint8_t> addr;
  switch (head[3]) {
    case kATYPIPv4:
      addr.resize(4);
      if (Err e = net::ReadFull(r, addr.data(), addr.size())) return e;
      break;
    case kATYPIPv6:
      addr.resize(16);
      if (Err e = net::ReadFull(r, addr.data(), addr.size())) return e;
      break;
    case kATYPDomain: {
      uint8_t len = 0;
      if (Err e = net::ReadFull(r, &len, 1)) return e;
      if (len == 0) return ErrBadRequest();
      addr.resize(static_cast<size_t>(len) + 1);
      // "a.com" is stored as six bytes, the first being 5.
      addr[0] = len;
      if (Err e = net::ReadFull(r, addr.data() + 1, len)) return e;
      break;
    }
    default:
      return ErrBadRequest();
  }
  PortBytes port{};
  if (Err e = net::ReadFull(r, port.data(), port.size())) return e;
  out->Ver = head[0];
  out->Cmd = head[1];
  out->Rsv = head[2];
  out->Atyp = head[3];
  out->DstAddr = std::move(addr);
  out->DstPort = port;
  return nullptr;
}

// The whole datagram is at hand, so each length is checked against n before the bytes are touched;
// *out changes only once all checks have passed.
Err NewDatagramFromBytes(std::span<const uint8_t> b, Datagram* out) {
  const size_t n = b.size();
  if (n < 4) return ErrBadRequest();
  size_t h = 0;  // end of the address
  std::vector<uint8_t> addr;
  switch (b[3]) {
    case kATYPIPv4:
      if (n < 8) return ErrBadRequest();
      h = 8;
      addr.assign(b.begin() + 4, b.begin() + 8);
      break;
    case kATYPIPv6:
      if (n < 20) return ErrBadRequest();
      h = 20;
      addr.assign(b.begin() + 4, b.begin() + 20);
      break;
    case kATYPDomain: {
      if (n < 5) return ErrBadRequest();
      size_t len = b[4];
      // For "a.com" len is 5 and h becomes 10: the address is bytes 4 to 9, the port bytes 10 and
      // 11, and the payload starts at 12, so 13 bytes are the least accepted.
      if (len == 0 || n < 5 + len) return ErrBadRequest();
      h = 5 + len;
      addr.assign(b.begin() + 4, b.begin() + static_cast<std::ptrdiff_t>(h));
      break;
    }
    default:
      return ErrBadRequest();
  }
  // At least one payload byte must follow the port.
  if (n <= h + 2) return ErrBadRequest();
  out->Rsv = {b[0], b[1]};
  // A fragment number other than zero is not refused here but handed on to the caller.
  out->Frag = b[2];
  out->Atyp = b[3];
  out->DstAddr = std::move(addr);
  out->DstPort = {b[h], b[h + 1]};
  out->Data.assign(b.begin() + static_cast<std::ptrdiff_t>(h + 2), b.end());
  return nullptr;
}

// Atyp goes along with the bytes because they do not explain themselves: a domain starts with its
// length, an IP address does not.
std::pair<std::string, uint16_t> Request::HostPort() const {
  return {HostText(Atyp, DstAddr), PortValue(DstPort)};
}

std::string Request::Address() const {
  auto [host, port] = HostPort();
  return AddressText(host, port);
}

std::string Datagram::Address() const {
  return AddressText(HostText(Atyp, DstAddr), PortValue(DstPort));
}

}  // namespace gw::socks5
