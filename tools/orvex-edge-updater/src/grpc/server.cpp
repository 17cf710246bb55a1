#include "grpc/server.hpp"

#include <iostream>
#include <memory>
#include <string>

#include "common/environment.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "grpc/listener.hpp"
#include "grpc/service_server.hpp"
#include "grpc/socket_address.hpp"

namespace orvex::grpc {

Expected<void> run_server(asio::io_context& io) { return run_server(io, std::make_shared<GrpcEdgeUpdater>()); }

Expected<void> run_server(asio::io_context& io, std::shared_ptr<OrvexEdgeUpdater> service) {
  const std::string text = env_text("ORVEX_EDGE_UPDATER_GRPC_ADDR").value_or("0.0.0.0:50054");
  const auto address = parse_socket_address(text);
  if (!address) {
    return Error("invalid socket address syntax")
        .with_context("ORVEX_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)");
  }
  // Announced before binding, so the line is there even when binding fails.
  std::cout << "orvex-edge-updater gRPC listening on http://" << canonical_text(*address) << "\n" << std::flush;

  auto server = std::make_shared<const OrvexEdgeUpdaterServer>(std::move(service));
  return serve(io, *address, std::move(server));
}

}  // namespace orvex::grpc
