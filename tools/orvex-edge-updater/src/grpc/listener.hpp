#pragma once

#include <memory>

#include "common/expected.hpp"
#include <asio/io_context.hpp>
#include "grpc/service_server.hpp"
#include "grpc/socket_address.hpp"

namespace orvex::grpc {

// Binds a TCP listener on `address` and serves every accepted connection on
// the io_context's threads, each on a strand of its own. Blocks the calling
// thread; returns only with the transport error of a failed bind or accept.
[[nodiscard]] Expected<void> serve(asio::io_context& io, const SocketAddress& address,
                                   std::shared_ptr<const OrvexEdgeUpdaterServer> server);

}  // namespace orvex::grpc
