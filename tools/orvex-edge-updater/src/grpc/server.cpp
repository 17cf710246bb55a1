/*
 * Turns the environment's settings into a running gRPC endpoint. The address is parsed first and
 * the access settings are loaded next; a failure in either returns before anything is announced or
 * bound. The service is then wrapped in one shared server object, and the transport gets a factory
 * that builds call handlers around it.
 */
#include "grpc/server.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "common/environment.hpp"
#include "grpc/access_settings.hpp"
#include "grpc/call_handler.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "grpc/message_framing.hpp"
#include "grpc/service_server.hpp"
#include "grpc/socket_address.hpp"
#include "http2/serve_http2.hpp"

namespace orvex::grpc {
namespace {

// Each connection may always hold one whole request message of the
// largest size (waiting its turn for the transport's total).
static_assert(http2::ServerLimits{}.connection_request_budget == MAX_REQUEST_MESSAGE + 5);

asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
  // Only the first four of the address's bytes count for IPv4. IPv6 takes sixteen and keeps the
  // scope id, which link-local addresses need to name their interface.
  if (!address.is_v6) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(address.bytes.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

}  // namespace

Expected<void> run_server(asio::io_context& io) { return run_server(io, std::make_shared<GrpcEdgeUpdater>()); }

Expected<void> run_server(asio::io_context& io, std::shared_ptr<OrvexEdgeUpdater> service,
                          const http2::ServerLimits& limits) {
  const std::string text = env_text("ORVEX_EDGE_UPDATER_GRPC_ADDR").value_or("0.0.0.0:50054");
  const auto address = parse_socket_address(text);
  if (!address) {
    return Error("invalid socket address syntax")
        .with_context("ORVEX_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)");
  }
  // Loaded ahead of the announcement, because whether TLS is on decides the scheme printed there.
  auto access = load_access_settings();
  if (!access) return std::move(access).error();
  // Announced before binding, so the line is there even when binding fails.
  std::cout << "orvex-edge-updater gRPC listening on " << (access->tls ? "https://" : "http://")
            << canonical_text(*address) << "\n"
            << std::flush;

  auto server = std::make_shared<const OrvexEdgeUpdaterServer>(std::move(service));
  // The factory holds its own reference to the server, so every handler it makes shares the one
  // service instance.
  const http2::HandlerFactory make_handler = [server, token = access->token] {
    return make_call_handler(server, token);
  };
  return http2::serve_http2(io, endpoint_of(*address), access->tls, make_handler, limits);
}

}  // namespace orvex::grpc
