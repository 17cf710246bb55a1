#include "http2/listener.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>


namespace orvex::http2 {

bool accept_error_is_transient(const std::error_code& ec) {
  // accept(2): errors of the one connection being accepted (already
  // pending network errors, an aborted handshake), an interrupted or empty
  // wait, and shortages of descriptors or memory that pass.
  static constexpr std::array<int, 16> RETRY{ENETDOWN, EPROTO,  ENOPROTOOPT, EHOSTDOWN, ENONET,  EHOSTUNREACH,
                                             EOPNOTSUPP, ENETUNREACH, EMFILE, ENFILE, ENOBUFS, ENOMEM,
                                             ECONNABORTED, EINTR, EAGAIN, EWOULDBLOCK};
  // asio reports the system's errno values in a category of its own.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
  return std::find(RETRY.begin(), RETRY.end(), ec.value()) != RETRY.end();
}

namespace {

using asio::ip::tcp;

Error transport_error(const std::error_code& ec, std::string what) {
  return Error(ec.message()).with_context(std::move(what)).with_context("transport error");
}

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(EventLoops loops, AcceptHandler on_accept)
      : loops_(loops.begin(), loops.end()),
        acceptor_(*loops_.front()),
        retry_timer_(*loops_.front()),
        on_accept_(std::move(on_accept)) {}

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
    // Round robin: the next connection's socket belongs to the next loop.
    asio::io_context& loop = *loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % loops_.size();
    acceptor_.async_accept(loop, [self = shared_from_this(), failed](std::error_code ec, tcp::socket socket) {
      if (!ec) {
        // The connection starts on its own loop's thread, never this one.
        const auto executor = socket.get_executor();
        asio::post(executor, [self, socket = std::move(socket)]() mutable { self->on_accept_(std::move(socket)); });
        return self->accept(failed);
      }
      if (accept_error_is_transient(ec)) {
        // Give the system a moment (e.g. for descriptors to be freed).
        self->retry_timer_.expires_after(std::chrono::milliseconds(100));
        return self->retry_timer_.async_wait([self, failed](std::error_code) { self->accept(failed); });
      }
      failed->set_value(transport_error(ec, "accepting connections failed"));
    });
  }

 private:
  const std::vector<asio::io_context*> loops_;
  std::size_t next_loop_ = 0;  // touched only by the listener's loop
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  AcceptHandler on_accept_;
};

}  // namespace

Expected<void> serve(EventLoops loops, const tcp::endpoint& endpoint, AcceptHandler on_accept) {
  if (loops.empty()) return Error("no event loop to serve on").with_context("transport error");
  auto acceptor = std::make_shared<Acceptor>(loops, std::move(on_accept));
  if (auto bound = acceptor->bind(endpoint); !bound) return bound;
  auto failed = std::make_shared<std::promise<Error>>();
  auto failure = failed->get_future();
  acceptor->accept(failed);
  return failure.get();
}

}  // namespace orvex::http2
