#include "server/server.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "grpc/call_handler.hpp"
#include "grpc/call_router.hpp"
#include "grpc/message_framing.hpp"
#include "http2/connection.hpp"
#include "http2/listener.hpp"
#include "http2/tls_byte_stream.hpp"

namespace orvex::server {
namespace {

// Request bytes the server holds at once. Each connection may always hold
// one whole request message of the largest size; all connections together
// hold at most the total, beyond which peers wait for flow-control credit.
constexpr std::size_t CONNECTION_REQUEST_BUDGET = grpc::MAX_REQUEST_MESSAGE + 5;
constexpr std::size_t TOTAL_REQUEST_BUDGET = 128 * 1024 * 1024;

// "IPv4:port" or "[IPv6]:port" of the connection's peer; empty when the
// socket no longer knows it.
std::string peer_address(const asio::ip::tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return {};
  const auto address = endpoint.address();
  try {  // asio's to_string throws when the address cannot be written
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Expected<void> run_server(asio::io_context& io, const ServerSettings& settings,
                          std::shared_ptr<grpc::UpdaterService> service) {
  auto access = load_access_settings(settings.access);
  if (!access) return std::move(access).error();
  // Announced before binding, so the line is there even when binding fails.
  std::cout << "orvex-edge-updater gRPC listening on " << (access->tls ? "https://" : "http://")
            << http2::canonical_text(settings.address) << "\n"
            << std::flush;

  auto router = std::make_shared<const grpc::CallRouter>(std::move(service));
  // One factory per connection, so each call handler knows its peer.
  const auto handler_for = [router, token = access->token](grpc::ConnectionPeer peer) -> http2::HandlerFactory {
    return [router, token, peer = std::move(peer)] { return grpc::make_call_handler(router, token, peer); };
  };
  auto budget = std::make_shared<http2::ReceiveBudget>(CONNECTION_REQUEST_BUDGET, TOTAL_REQUEST_BUDGET);
  const asio::ip::tcp::endpoint endpoint = http2::endpoint_of(settings.address);
  if (!access->tls) {
    return http2::serve(io, endpoint, [handler_for, budget](asio::ip::tcp::socket socket) {
      const http2::HandlerFactory make_handler = handler_for({peer_address(socket), {}});
      http2::serve_connection(http2::make_tcp_byte_stream(std::move(socket)), make_handler, budget);
    });
  }
  return http2::serve(io, endpoint, [handler_for, budget, tls = access->tls](asio::ip::tcp::socket socket) {
    std::string address = peer_address(socket);
    // Only a finished handshake that agreed on "h2" reaches HTTP/2.
    http2::accept_tls(std::move(socket), tls,
                      [handler_for, budget, address = std::move(address)](std::unique_ptr<http2::ByteStream> stream) {
                        const http2::HandlerFactory make_handler =
                            handler_for({address, stream->peer_certificate_subject()});
                        http2::serve_connection(std::move(stream), make_handler, budget);
                      });
  });
}

}  // namespace orvex::server
