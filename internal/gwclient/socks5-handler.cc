#include "internal/gwclient/socks5-handler.h"

#include "internal/net/dial_race.h"

namespace gw::gwclient {

using socks5::RouteOutcome;

Err Socks5Handler::Serve(socks5::Server& s, net::ConnPtr client, socks5::ProxyRequest&& request,
                         socks5::Replier& reply) {
  net::ConnPtr remote;
  std::shared_ptr<RelaySet::Entry> entry;
  if (Err e = open(s, *client, std::move(request), reply, &remote, &entry)) return e;
  if (entry) {
    reply.Relaying();
    relays_->Relay(std::move(client), std::move(remote), std::move(entry));
  }
  return nullptr;
}

// Not inlined: what routing and replying keep on the stack is gone before the
// relay starts, and the relay's thread keeps only this call's small frame.
__attribute__((noinline)) Err Socks5Handler::open(socks5::Server& s, net::Conn& client,
                                                  socks5::ProxyRequest&& request,
                                                  socks5::Replier& reply, net::ConnPtr* remote,
                                                  std::shared_ptr<RelaySet::Entry>* entry) {
  // With early replies, a tunneled request is told it is connected before
  // the tunnel opens (no bound address is known yet); its first bytes go
  // with the tunnel request. Not for a forwarded HTTP request: what follows
  // its head is cut to its body's length as the relay reads it.
  EarlyReply early;
  const bool earlyReply = router_.EarlyReplies() && !request.UpUntil;
  if (earlyReply) {
    early.reply = [&reply] { return reply.Reply(RouteOutcome::kConnected, "0.0.0.0:0"); };
    early.data.client = &client;
    early.data.bytes = request.Early;
  }
  Route route = router_.Decide(request, s.Self.get(), earlyReply ? &early : nullptr);
  if (run_) {
    for (const std::string& gateway : route.failedAt) RelaySet::NoteTunnelFailed(*run_, gateway);
  }
  if (route.outcome != RouteOutcome::kConnected) {
    if (run_) RelaySet::NoteRefused(*run_);
    // Nobody is left to answer, and a client that gave up is worth no line.
    if (ErrIs(route.why, net::ErrClientLeft())) return nullptr;
    // Told it was connected, the client learns of the failure by a reset:
    // an orderly close would read as a complete (empty) answer.
    if (early.replied) {
      (void)client.Reset();
      return route.why;
    }
    Err we = reply.Reply(route.outcome, std::string());
    // A refusal for want of a route was logged as it was decided.
    if (route.outcome == RouteOutcome::kNoRoute) return we;
    return we ? we : route.why;
  }
  net::ConnPtr conn = std::move(route.conn);
  if (!early.replied) {
    if (Err e = reply.Reply(RouteOutcome::kConnected, conn->LocalAddr())) {
      (void)conn->Close();
      return e;
    }
  }
  // What the client sent behind its request opens the stream (with an early
  // reply, also what it sent after it, unless that went with the request).
  const std::string& first = early.replied ? early.data.bytes : request.Early;
  if (!first.empty() && !(early.replied && early.data.sent)) {
    if (Err e = conn->Write(first.data(), first.size())) {
      (void)conn->Close();
      return e;
    }
  }
  ProxyConnInfo info;
  info.client = std::move(request.Client);
  info.frontEnd = request.frontEnd;
  info.destination = request.Address();
  info.gateway = std::move(route.gateway);
  *entry = RelaySet::Prepare(run_, std::move(info), first.size(), log_, std::move(request.UpUntil));
  *remote = std::move(conn);
  return nullptr;
}

Err Socks5Handler::UDPHandle(socks5::Server& s, net::UdpSocket& /*udp*/,
                             const sockaddr_storage& /*from*/, const socks5::Datagram& /*d*/) {
  s.Report("Got datagram");
  return NewErr("not supported, sorry");
}

}  // namespace gw::gwclient
