#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace orvex::http2 {

// How many request body bytes the layer above may hold at once: per
// connection, and across every connection together. Bytes beyond it are not
// acknowledged (no WINDOW_UPDATE), so HTTP/2 flow control slows the peer
// down instead of letting it fill memory. Shared by all connections, which
// call it from their own event loops.
//
// The total holds whatever the number of connections. So that one message
// in progress per connection is never starved, a connection whose only
// holding stream is refused for the total queues for its turn: while any
// connection waits, bytes given back go to the first in line (its wake-up
// is called), and nobody else takes any.
class ReceiveBudget {
 public:
  // Identifies one connection (its ConnectionBudget).
  using Holder = const void*;

  ReceiveBudget(std::size_t per_connection, std::size_t total) : per_connection_(per_connection), total_(total) {}

  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // Takes up to `bytes` more for `holder`, which holds `connection_held`
  // already, and gives how many it got; `sole_holder` says the asking
  // stream holds all of that. A sole holder that gets less than it asked
  // for because of the total joins the line (once); `wake_up` is called,
  // from whichever thread gives bytes back, when its turn may have come.
  // Turns go round: a holder that got some leaves the head of the line.
  [[nodiscard]] std::size_t take(Holder holder, std::size_t connection_held, std::size_t bytes, bool sole_holder,
                                 const std::function<void()>& wake_up = {}) {
    const std::size_t connection_room = connection_held < per_connection_ ? per_connection_ - connection_held : 0;
    const std::size_t wanted = std::min(bytes, connection_room);
    std::size_t granted = 0;
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      const bool first = !waiting_.empty() && waiting_.front().first == holder;
      if (waiting_.empty() || first) granted = std::min(wanted, total_ - held_);
      held_ += granted;
      if (first && granted > 0) waiting_.pop_front();
      if (granted < wanted && sole_holder && !queued(holder)) waiting_.emplace_back(holder, wake_up);
      if (granted > 0 && !waiting_.empty() && waiting_.front().first != holder && held_ < total_) {
        next = waiting_.front().second;
      }
    }
    if (next) next();
    return granted;
  }

  void give_back(std::size_t bytes) {
    if (bytes == 0) return;
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      held_ -= bytes;
      if (!waiting_.empty()) next = waiting_.front().second;
    }
    if (next) next();
  }

  // `holder` waits no more (nothing of it is held back, or it is gone).
  void withdraw(Holder holder) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == holder; });
      if (it == waiting_.end()) return;
      const bool was_first = it == waiting_.begin();
      waiting_.erase(it);
      if (was_first && !waiting_.empty()) next = waiting_.front().second;
    }
    if (next) next();
  }

  [[nodiscard]] std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // Connections waiting for their turn.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  bool queued(Holder holder) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == holder; });
  }

  const std::size_t per_connection_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<std::pair<Holder, std::function<void()>>> waiting_;
};

}  // namespace orvex::http2
