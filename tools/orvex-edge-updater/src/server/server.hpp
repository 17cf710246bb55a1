#pragma once

#include <memory>

#include "common/expected.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "grpc/service.hpp"
#include "http2/listener.hpp"
#include "http2/server_limits.hpp"
#include "http2/socket_address.hpp"
#include "server/access_settings.hpp"

namespace orvex::server {

// What server mode is started with, read from the configuration at start-up.
struct ServerSettings {
  http2::SocketAddress address;
  AccessFiles access;
  // Connections, time limits and request budgets of the transport.
  http2::ServerLimits limits;
  // Plans running or waiting at once.
  std::size_t max_updates = grpc::DEFAULT_MAX_UPDATES;
};

// Serves `service` on the settings' address, with its access settings (TLS,
// client certificates, bearer token), until the process is killed; returns
// only with an error (an access setting that cannot be used, bind or serve
// failure). Connections are spread over `loops`, one loop each for its whole
// life. The listening line goes to standard output first.
[[nodiscard]] Expected<void> run_server(http2::EventLoops loops, const ServerSettings& settings,
                                        std::shared_ptr<grpc::UpdaterService> service);

}  // namespace orvex::server
