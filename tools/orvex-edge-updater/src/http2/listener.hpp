#pragma once

#include <functional>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/expected.hpp"

namespace orvex::http2 {

// Called with each accepted connection, whose socket runs on a strand of
// its own.
using AcceptHandler = std::function<void(asio::ip::tcp::socket socket)>;

// Whether accepting can go on, after a pause, when accept failed with `ec`:
// the errors that concern one connection or a passing shortage. Anything
// else (a broken listening socket) ends serving.
[[nodiscard]] bool accept_error_is_transient(const std::error_code& ec);

// Binds a TCP listener on `endpoint` and hands every accepted connection
// to `on_accept`, on the io_context's threads. Blocks the calling thread;
// returns only with the transport error of a failed bind or accept.
[[nodiscard]] Expected<void> serve(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint,
                                   AcceptHandler on_accept);

}  // namespace orvex::http2
