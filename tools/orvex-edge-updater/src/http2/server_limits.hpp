#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvex::http2 {

// What one peer, or all of them together, may make the server hold, and
// for how long. The defaults are the production values; tests pass shorter
// times so that they run in seconds.
struct ServerLimits {
  // Request body bytes the layer above may hold for one connection, and for
  // all connections together. Bytes beyond either are not acknowledged, so
  // flow control slows the peer down. Every connection may still finish one
  // message of the per-connection size, waiting its turn for the total.
  std::size_t connection_request_budget = 4 * 1024 * 1024 + 5;
  std::size_t total_request_budget = 128 * 1024 * 1024;

  // A request that brings no new bytes for this long is cancelled, and so
  // is a response the peer's flow-control window has kept from moving for
  // as long; a write the peer does not take for as long ends the connection.
  std::chrono::milliseconds stall_limit{60'000};
  // A TLS handshake, and then the HTTP/2 preface (the client's magic and
  // SETTINGS), each must be complete within this.
  std::chrono::milliseconds handshake_limit{10'000};
  // A connection without an open stream for this long is sent GOAWAY and
  // closed.
  std::chrono::milliseconds idle_limit{60'000};

  // Connections open at once (TLS handshakes included). At the cap the
  // connection idle the longest is ended to admit a new one; when none is
  // idle, the new one is closed at once.
  std::size_t max_connections = 256;
  // Descriptors kept free for everything but connections (update plans:
  // downloads, staging files, child processes). The cap shrinks to fit
  // below the process's descriptor limit minus this reserve.
  std::size_t descriptor_reserve = 64;

  // Streams a client may have open at once.
  std::uint32_t max_concurrent_streams = 100;
  // The largest header list (names, values and 32 bytes per field, as
  // HTTP/2 counts it) of one request; announced in SETTINGS.
  std::uint32_t max_header_list_size = 16 * 1024;
  // The HPACK dynamic table, both ways (announced in SETTINGS for the
  // peer's encoder; the bound of our own encoder).
  std::uint32_t header_table_size = 4096;
};

}  // namespace orvex::http2
