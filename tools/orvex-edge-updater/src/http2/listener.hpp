#pragma once

#include <functional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/expected.hpp"

namespace orvex::http2 {

// Called with each accepted connection, whose socket runs on a strand of
// its own.
using AcceptHandler = std::function<void(asio::ip::tcp::socket socket)>;

// Binds a TCP listener on `endpoint` and hands every accepted connection
// to `on_accept`, on the io_context's threads. Blocks the calling thread;
// returns only with the transport error of a failed bind or accept.
[[nodiscard]] Expected<void> serve(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                                   AcceptHandler on_accept);

}  // namespace orvex::http2
