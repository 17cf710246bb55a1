#pragma once

#include <cstddef>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "common/expected.hpp"
#include "http2/connection.hpp"
#include "http2/listener.hpp"
#include "http2/server_limits.hpp"

namespace orvex::http2 {

// Connections the server may hold at once: the configured cap, shrunk so
// that the descriptors open already (`in_use`), the connections and a
// reserve for everything else fit below `descriptor_limit`. When the limit
// is tight the reserve gives way to at most half of what is free; at least
// one connection is always allowed.
[[nodiscard]] std::size_t connection_capacity(std::size_t max_connections, std::size_t descriptor_reserve,
                                              std::size_t descriptor_limit, std::size_t in_use);

// Raises the process's soft limit of open descriptors to its hard limit;
// gives the soft limit in force afterwards (0 when it cannot be read).
std::size_t raise_descriptor_limit();

// Serves HTTP/2 on `endpoint`, over TLS with `tls` (cleartext without),
// within `limits`: one request budget shared by all connections, a table
// of connections within the capacity above, and each connection served
// with the layer that handler_for makes for its peer. Each connection lives
// on one of `loops` for its whole life, handed out in turn. The descriptor
// limit is raised first. Blocks; returns only with the error that ended
// serving.
[[nodiscard]] Expected<void> serve_http2(EventLoops loops, const asio::ip::tcp::endpoint& endpoint,
                                         std::shared_ptr<asio::ssl::context> tls, ConnectionHandlerFactory handler_for,
                                         const ServerLimits& limits = {});

}  // namespace orvex::http2
