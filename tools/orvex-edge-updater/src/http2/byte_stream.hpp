#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

namespace orvex::http2 {

// A connected stream that reads and writes bytes: a plain TCP socket, or a
// TLS stream over one. The HTTP/2 connection sees nothing else of it.
// Every operation runs on the stream's executor: the one event loop, run by
// one thread, that its connection lives on.
class ByteStream {
 public:
  using Handler = std::function<void(std::error_code, std::size_t)>;

  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer`.
  virtual void async_read_some(asio::mutable_buffer buffer, Handler handler) = 0;
  // Writes all of `buffer`; it must stay alive until the handler runs.
  virtual void async_write(asio::const_buffer buffer, Handler handler) = 0;
  // Ends the stream at once; pending operations complete with an error.
  virtual void close() = 0;
  [[nodiscard]] virtual asio::any_io_executor executor() = 0;
  // The subject of the certificate the peer presented (mutual TLS), in
  // RFC 2253 form; empty when it presented none.
  [[nodiscard]] virtual std::string peer_certificate_subject() { return {}; }
};

// A plain TCP connection as a byte stream.
[[nodiscard]] std::unique_ptr<ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket);

}  // namespace orvex::http2
