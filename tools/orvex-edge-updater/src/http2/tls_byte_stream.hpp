#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "http2/byte_stream.hpp"

namespace orvex::http2 {

// A TLS handshake that has not finished by then ends its connection, so a
// silent or slow peer cannot hold a descriptor for long.
inline constexpr std::chrono::seconds TLS_HANDSHAKE_TIMEOUT{10};

// Called once the handshake has succeeded and the peer agreed on "h2".
using TlsReadyHandler = std::function<void(std::unique_ptr<ByteStream> stream)>;

// Runs the server side of a TLS handshake on an accepted connection and
// hands the encrypted stream to `on_ready`. A connection whose handshake
// fails or times out is closed and never reaches `on_ready`. Everything
// runs on the socket's executor.
void accept_tls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context, TlsReadyHandler on_ready);

}  // namespace orvex::http2
