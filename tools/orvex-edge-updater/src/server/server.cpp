#include "server/server.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "grpc/call_handler.hpp"
#include "grpc/call_router.hpp"
#include "grpc/message_framing.hpp"
#include "http2/serve_http2.hpp"

namespace orvex::server {
namespace {

// Each connection may always hold one whole request message of the
// largest size (waiting its turn for the transport's total).
static_assert(http2::ServerLimits{}.connection_request_budget == grpc::MAX_REQUEST_MESSAGE + 5);

}  // namespace

Expected<void> run_server(http2::EventLoops loops, const ServerSettings& settings,
                          std::shared_ptr<grpc::UpdaterService> service) {
  auto access = load_access_settings(settings.access);
  if (!access) return std::move(access).error();
  // Announced before binding, so the line is there even when binding fails.
  std::cout << "orvex-edge-updater gRPC listening on " << (access->tls ? "https://" : "http://")
            << http2::canonical_text(settings.address) << "\n"
            << std::flush;

  auto router = std::make_shared<const grpc::CallRouter>(std::move(service));
  // One factory per connection, so each call handler knows its peer.
  const http2::ConnectionHandlerFactory handler_for = [router, token = access->token](const http2::PeerIdentity& peer) {
    return [router, token, peer] { return grpc::make_call_handler(router, token, peer); };
  };
  return http2::serve_http2(loops, http2::endpoint_of(settings.address), access->tls, handler_for, settings.limits);
}

}  // namespace orvex::server
