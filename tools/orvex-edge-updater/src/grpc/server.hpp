#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include "common/expected.hpp"
#include "http2/server_limits.hpp"

namespace orvex::grpc {

class OrvexEdgeUpdater;

// Serves the updater's gRPC service on ORVEX_EDGE_UPDATER_GRPC_ADDR, with
// the access settings of the environment (TLS, client certificates, bearer
// token), until the process is killed; returns only with an error (bad
// address or access setting, bind or serve failure).
[[nodiscard]] Expected<void> run_server(asio::io_context& io);

// The same with the given service implementation in place of the updater's
// own (test servers script the update step this way) and the transport's
// limits (connections, request budget, time limits).
[[nodiscard]] Expected<void> run_server(asio::io_context& io, std::shared_ptr<OrvexEdgeUpdater> service,
                                        const http2::ServerLimits& limits = {});

}  // namespace orvex::grpc
