#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "http2/receive_budget.hpp"
#include "http2/stream_handler.hpp"

namespace orvex::http2 {

// One connection's part of the shared request budget: how many request
// bytes its handler holds, stream by stream, and which bytes are
// acknowledged to the peer (so its flow-control window opens again).
// Bytes that do not fit are owed: acknowledged once they fit, or when their
// stream no longer keeps them. Without a shared budget nothing is held back
// and this does nothing: the HTTP/2 library acknowledges bytes as they
// arrive. Single-threaded, like its connection.
class ConnectionBudget {
 public:
  // Tells the peer that request bytes were taken in.
  class Acknowledger {
   public:
    // Of a stream still open.
    virtual void acknowledge(StreamId stream, std::size_t bytes) = 0;
    // Of a stream that has closed: only the connection's window counts them.
    virtual void acknowledge_closed(std::size_t bytes) = 0;

   protected:
    ~Acknowledger() = default;
  };
  // What one stream holds and owes.
  struct Share {
    std::size_t held = 0;  // acknowledged bytes the handler may still keep
    std::size_t owed = 0;  // received but not yet acknowledged
  };

  // `turn` is called, from any thread, when this connection's turn for the
  // shared budget may have come.
  ConnectionBudget(std::shared_ptr<ReceiveBudget> shared, Acknowledger& acknowledger, std::function<void()> turn);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;
  // Gives back what the connection holds and leaves the line.
  ~ConnectionBudget();

  // There is a shared budget: bytes are acknowledged here, not by the library.
  [[nodiscard]] bool limited() const { return shared_ != nullptr; }
  // Request bytes this connection's handler holds.
  [[nodiscard]] std::size_t held() const { return held_; }

  // Bytes arrived for a stream whose handler keeps them.
  void receive(StreamId stream, Share& share, std::size_t bytes);
  // Bytes arrived that nobody keeps (a stream answered, refused or unknown).
  void discard(StreamId stream, std::size_t bytes);
  // The stream's bytes are no longer kept (it is answered): what it owes is
  // acknowledged and what it holds given back. Gives how much it held.
  std::size_t release(StreamId stream, Share& share);
  // The same for a stream that has closed.
  void release_closed(StreamId stream, Share& share);

  // Acknowledges, as far as they now fit, the bytes owed by the streams
  // `each_kept` visits (it calls its argument with each stream id and
  // share whose bytes are still kept).
  template <class EachKept>
  void retry(EachKept each_kept) {
    if (!shared_ || !held_back_) return;
    held_back_ = false;
    each_kept([this](StreamId stream, Share& share) { acknowledge(stream, share); });
    // Nothing waits any more: give up a place in line nobody needs.
    if (!held_back_) shared_->withdraw(this);
  }

 private:
  void acknowledge(StreamId stream, Share& share);

  std::shared_ptr<ReceiveBudget> shared_;
  Acknowledger& acknowledger_;
  std::function<void()> turn_;
  std::size_t held_ = 0;     // request bytes this connection's handler holds
  bool held_back_ = false;   // some stream owes bytes that did not fit
};

}  // namespace orvex::http2
