#pragma once

#include <atomic>
#include <cstddef>

namespace orvex::http2 {

// How many request body bytes the layer above may hold at once: per
// connection, and across every connection together. Bytes beyond it are not
// acknowledged (no WINDOW_UPDATE), so HTTP/2 flow control slows the peer
// down instead of letting it fill memory. Shared by all connections.
class ReceiveBudget {
 public:
  ReceiveBudget(std::size_t per_connection, std::size_t total) : per_connection_(per_connection), total_(total) {}

  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Takes `bytes` more for a connection that holds `connection_held` already.
  // A connection's only holding stream may always use the whole
  // per-connection budget, so one message in progress is never starved by
  // other connections.
  [[nodiscard]] bool try_take(std::size_t connection_held, std::size_t bytes, bool sole_holder) {
    if (connection_held + bytes > per_connection_) return false;
    if (sole_holder) {
      held_ += bytes;
      return true;
    }
    std::size_t held = held_.load();
    do {
      if (held + bytes > total_) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }

  void give_back(std::size_t bytes) { held_ -= bytes; }

  [[nodiscard]] std::size_t held() const { return held_.load(); }

 private:
  const std::size_t per_connection_;
  const std::size_t total_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace orvex::http2
