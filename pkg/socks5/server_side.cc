/*
 * Builds the server's handshake answers and turns them into bytes: the builders fill in the
 * version, and each WriteTo lays its fields out in wire order for one shared helper, which sends
 * them in a single write.
 */
#include "pkg/socks5/server_side.h"

#include <utility>

namespace gw::socks5 {
namespace {

WriteResult Send(net::Writer& w, const std::vector<uint8_t>& msg) {
  if (Err e = w.Write(msg.data(), msg.size())) return {0, e};
  return {msg.size(), nullptr};
}

}  // namespace

NegotiationReply NewNegotiationReply(uint8_t method) { return {kVer, method}; }

WriteResult NegotiationReply::WriteTo(net::Writer& w) const { return Send(w, {Ver, Method}); }

UserPassNegotiationReply NewUserPassNegotiationReply(uint8_t status) {
  return {kUserPassVer, status};
}

WriteResult UserPassNegotiationReply::WriteTo(net::Writer& w) const {
  return Send(w, {Ver, Status});
}

Reply NewReply(uint8_t rep, uint8_t atyp, std::vector<uint8_t> bndaddr, PortBytes bndport) {
  // A domain goes out behind its length byte: "gw.lan" becomes 06 and then its six bytes.
  if (atyp == kATYPDomain) {
    bndaddr.insert(bndaddr.begin(), static_cast<uint8_t>(bndaddr.size()));
  }
  return {kVer, rep, 0, atyp, std::move(bndaddr), bndport};
}

Reply NewFailReply(uint8_t rep, uint8_t requestAtyp) {
  // Any other type, a domain included, gets an all-zero IPv4 address: 4 + 4 + 2 = 10 bytes on the
  // wire, against 22 for IPv6.
  if (requestAtyp == kATYPIPv6) {
    return NewReply(rep, kATYPIPv6, std::vector<uint8_t>(16, 0), {0, 0});
  }
  return NewReply(rep, kATYPIPv4, std::vector<uint8_t>(4, 0), {0, 0});
}

WriteResult Reply::WriteTo(net::Writer& w) const {
  std::vector<uint8_t> msg;
  msg.reserve(4 + BndAddr.size() + 2);
  msg.insert(msg.end(), {Ver, Rep, Rsv, Atyp});
  msg.insert(msg.end(), BndAddr.begin(), BndAddr.end());
  msg.insert(msg.end(), BndPort.begin(), BndPort.end());
  return Send(w, msg);
}

}  // namespace gw::socks5
