#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "http2/byte_stream.hpp"
#include "http2/connection_table.hpp"

namespace orvex::http2 {

// Called once the handshake has succeeded and the peer agreed on "h2", with
// the connection's place in the table.
using TlsReadyHandler =
    std::function<void(std::unique_ptr<ByteStream> stream, std::unique_ptr<ConnectionTable::Place> place)>;

// Runs the server side of a TLS handshake on an accepted connection and
// hands the encrypted stream to `on_ready`. A connection whose handshake
// fails, does not finish within `limit` (so a silent or slow peer cannot
// hold a descriptor for long), or is asked to end through its `place` is
// closed and never reaches `on_ready`. Everything runs on the socket's
// executor.
void accept_tls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                std::chrono::milliseconds limit, std::unique_ptr<ConnectionTable::Place> place,
                TlsReadyHandler on_ready);

}  // namespace orvex::http2
