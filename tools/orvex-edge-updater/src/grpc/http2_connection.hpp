#pragma once

#include <memory>

#include <asio/ip/tcp.hpp>

#include "grpc/service_server.hpp"

namespace orvex::grpc {

// Serves gRPC calls on one accepted TCP connection (cleartext HTTP/2 with
// prior knowledge) until the peer leaves or breaks the protocol. The socket
// must run on a strand of its own: everything the connection does happens
// on it, as the HTTP/2 session is single-threaded.
void serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const OrvexEdgeUpdaterServer> server);

}  // namespace orvex::grpc
