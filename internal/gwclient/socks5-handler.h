// The client's proxy service: every front-end's request goes through one
// router, is answered in its protocol from the router's outcome, and is
// relayed in the client's relay set.
#pragma once

#include <memory>

#include "internal/gwclient/proxy_router.h"
#include "internal/gwclient/relay_set.h"
#include "internal/llog/log.h"
#include "pkg/socks5/server.h"

namespace gw::gwclient {

class Socks5Handler : public socks5::Handler {
 public:
  // Counts in `run` (may be null) of `relays`.
  Socks5Handler(ProxyRouter router, std::shared_ptr<RelaySet> relays,
                std::shared_ptr<RelaySet::Run> run, std::shared_ptr<llog::Logger> log)
      : router_(std::move(router)),
        relays_(std::move(relays)),
        run_(std::move(run)),
        log_(std::move(log)) {}
  // Runs on the server's per-connection thread; relays until both sides end.
  Err Serve(socks5::Server& s, net::ConnPtr client, socks5::ProxyRequest&& request,
            socks5::Replier& reply) override;
  Err UDPHandle(socks5::Server& s, net::UdpSocket& udp, const sockaddr_storage& from,
                const socks5::Datagram& d) override;

 private:
  // Routes and answers the request; with a stream opened, *remote and *entry
  // are what the relay needs (*entry stays null after a refusal).
  Err open(socks5::Server& s, net::Conn& client, socks5::ProxyRequest&& request,
           socks5::Replier& reply, net::ConnPtr* remote, std::shared_ptr<RelaySet::Entry>* entry);

  const ProxyRouter router_;
  const std::shared_ptr<RelaySet> relays_;
  const std::shared_ptr<RelaySet::Run> run_;
  const std::shared_ptr<llog::Logger> log_;
};

}  // namespace gw::gwclient
