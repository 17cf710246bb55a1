#pragma once

#include <functional>
#include <span>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/expected.hpp"

namespace orvex::http2 {

// The event loops connections are spread over, each run by one thread of
// its own; the first one also runs the listener.
using EventLoops = std::span<asio::io_context* const>;

// Called with each accepted connection on the thread of the loop its socket
// belongs to; everything the connection does stays on that loop. Called on
// several loops at once.
using AcceptHandler = std::function<void(asio::ip::tcp::socket socket)>;

// Whether accepting can go on, after a pause, when accept failed with `ec`:
// the errors that concern one connection or a passing shortage. Anything
// else (a broken listening socket) ends serving.
[[nodiscard]] bool accept_error_is_transient(const std::error_code& ec);

// Binds a TCP listener on `endpoint` and hands the accepted connections to
// `on_accept`, each on one of `loops` in turn. Blocks the calling thread;
// returns only with the transport error of a failed bind or accept.
[[nodiscard]] Expected<void> serve(EventLoops loops, const asio::ip::tcp::endpoint& endpoint, AcceptHandler on_accept);

}  // namespace orvex::http2
