#include "http2/listener.hpp"

#include <chrono>
#include <future>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>


namespace orvex::http2 {
namespace {

using asio::ip::tcp;

Error transport_error(const std::error_code& ec, std::string what) {
  return Error(ec.message()).with_context(std::move(what)).with_context("transport error");
}

// Errors after which accepting can go on: the peer gave up, or the process
// is short of descriptors or memory for a moment.
bool is_transient(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::protocol_error;
}

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(asio::io_context& io, AcceptHandler on_accept)
      : io_(io), acceptor_(io), retry_timer_(io), on_accept_(std::move(on_accept)) {}

  Expected<void> bind(const tcp::endpoint& endpoint) {
    std::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return transport_error(ec, "the server listener could not be created");
    return {};
  }

  // Serves until accepting fails for good; then `failed` gets the error.
  void accept(std::shared_ptr<std::promise<Error>> failed) {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this(), failed](std::error_code ec,
                                                                                        tcp::socket socket) {
      if (!ec) {
        self->on_accept_(std::move(socket));
        return self->accept(failed);
      }
      if (is_transient(ec)) {
        // Give the system a moment (e.g. for descriptors to be freed).
        self->retry_timer_.expires_after(std::chrono::milliseconds(100));
        return self->retry_timer_.async_wait([self, failed](std::error_code) { self->accept(failed); });
      }
      failed->set_value(transport_error(ec, "accepting connections failed"));
    });
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  AcceptHandler on_accept_;
};

}  // namespace

Expected<void> serve(asio::io_context& io, const tcp::endpoint& endpoint, AcceptHandler on_accept) {
  auto acceptor = std::make_shared<Acceptor>(io, std::move(on_accept));
  if (auto bound = acceptor->bind(endpoint); !bound) return bound;
  auto failed = std::make_shared<std::promise<Error>>();
  auto failure = failed->get_future();
  acceptor->accept(failed);
  return failure.get();
}

}  // namespace orvex::http2
