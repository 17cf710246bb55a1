/*
 * Implements ByteStream over a plain TCP socket by handing each operation to asio; the stream
 * object owns the socket.
 */
#include "http2/byte_stream.hpp"

#include <asio/write.hpp>

namespace orvex::http2 {
namespace {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    // Small frames (a health answer, a progress message) go out at once.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  void async_write(asio::const_buffer buffer, Handler handler) override {
    // The free function repeats partial writes until the whole buffer is out, where the socket's
    // own async_write_some may stop early.
    asio::async_write(socket_, buffer, std::move(handler));
  }

  void close() override {
    std::error_code ignored;
    // Shutdown can fail when the peer has already gone; its error is dropped so that the socket is
    // closed regardless.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace orvex::http2
