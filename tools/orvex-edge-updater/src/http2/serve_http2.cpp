/*
 * Sizes the connection table from the process's descriptor limit, then serves every accepted
 * socket within it. Each socket first takes a place, then goes to HTTP/2 directly or through a TLS
 * handshake, and the place travels with it. The table and the request budget are shared by the
 * connections on all loops, and both lock internally.
 */
#include "http2/serve_http2.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "http2/listener.hpp"
#include "http2/socket_address.hpp"
#include "http2/tls_byte_stream.hpp"

namespace orvex::http2 {
namespace {

// Descriptors open now (standard streams, the event loop's own, the
// listener); a guess when /proc cannot tell.
std::size_t descriptors_in_use() {
  std::error_code ec;
  std::size_t count = 0;
  // The scan's own open directory is counted too, which errs towards fewer connections.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return ec || count == 0 ? 16 : count;
}

// The peer's address as text; empty when the socket no longer knows it.
std::string peer_address(const asio::ip::tcp::socket& socket) {
  std::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  return error ? std::string() : canonical_text(socket_address_of(endpoint));
}

}  // namespace

std::size_t connection_capacity(std::size_t max_connections, std::size_t descriptor_reserve,
                                 std::size_t descriptor_limit, std::size_t in_use) {
  // Stops at zero, as the unsigned subtraction would otherwise wrap to a huge number.
  const std::size_t free = descriptor_limit > in_use ? descriptor_limit - in_use : 0;
  // With a limit of 100 and 20 in use, 80 are free, the reserve of 64 shrinks to 40, and at most
  // 40 connections fit.
  const std::size_t reserve = std::min(descriptor_reserve, free / 2);
  return std::max<std::size_t>(1, std::min(max_connections, free - reserve));
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // An unlimited hard limit is not copied, so the soft limit then stays as it is.
  if (limit.rlim_cur < limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When raising fails, the old soft limit is still the one reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

Expected<void> serve_http2(EventLoops loops, const asio::ip::tcp::endpoint& endpoint,
                           std::shared_ptr<asio::ssl::context> tls, ConnectionHandlerFactory handler_for,
                           const ServerLimits& limits) {
  // Raised before the capacity is worked out, so the table is sized by the new limit; 0 means
  // unknown and leaves the configured cap alone.
  const std::size_t descriptor_limit = raise_descriptor_limit();
  const std::size_t capacity =
      descriptor_limit == 0
          ? limits.max_connections
          : connection_capacity(limits.max_connections, limits.descriptor_reserve, descriptor_limit,
                                descriptors_in_use());
  auto table = ConnectionTable::create(capacity);
  auto budget = std::make_shared<ReceiveBudget>(limits.connection_request_budget, limits.total_request_budget);
  return serve(loops, endpoint, [table, budget, tls, handler_for = std::move(handler_for), limits](
                                 asio::ip::tcp::socket socket) {
    // Taken before any handshake, so connections still in TLS setup count towards the capacity.
    auto place = table->admit();
    if (!place) {
      // Every place is taken by a connection with work in progress.
      std::error_code ignored;
      socket.close(ignored);
      return;
    }
    // Read while the socket is still here, as both paths below move it away.
    std::string address = peer_address(socket);
    if (!tls) {
      return serve_connection(make_tcp_byte_stream(std::move(socket)), handler_for({std::move(address), {}}), budget,
                              limits, std::move(place));
    }
    // Only a finished handshake that agreed on "h2" reaches HTTP/2.
    accept_tls(std::move(socket), tls, limits.handshake_limit, std::move(place),
               [handler_for, budget, limits, address = std::move(address)](
                   std::unique_ptr<ByteStream> stream, std::unique_ptr<ConnectionTable::Place> connection_place) {
                 // The certificate subject is known only after the handshake, so the handler
                 // factory is made here and not at accept time.
                 const HandlerFactory make_handler = handler_for({address, stream->peer_certificate_subject()});
                 serve_connection(std::move(stream), make_handler, budget, limits, std::move(connection_place));
               });
  });
}

}  // namespace orvex::http2
