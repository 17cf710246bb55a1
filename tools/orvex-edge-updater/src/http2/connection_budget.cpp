/*
 * Splits a connection's received request bytes into those acknowledged to the peer and those owed
 * until the shared budget has room. Arriving bytes are first owed, then the part that budget
 * grants moves to held. Releasing a stream's share acknowledges the rest and gives the held part
 * back, which may wake another connection.
 */
#include "http2/connection_budget.hpp"

#include <utility>

namespace orvex::http2 {

ConnectionBudget::ConnectionBudget(std::shared_ptr<ReceiveBudget> shared, Acknowledger& acknowledger,
                                   std::function<void()> turn)
    : shared_(std::move(shared)), acknowledger_(acknowledger), turn_(std::move(turn)) {}

ConnectionBudget::~ConnectionBudget() {
  if (!shared_) return;
  // Leaves the line first, so the wake-up from giving bytes back goes to another connection.
  shared_->withdraw(this);
  shared_->give_back(held_);
}

void ConnectionBudget::receive(StreamId stream, Share& share, std::size_t bytes) {
  if (!shared_) return;
  share.owed += bytes;
  acknowledge(stream, share);
}

void ConnectionBudget::discard(StreamId stream, std::size_t bytes) {
  if (shared_) acknowledger_.acknowledge(stream, bytes);
}

void ConnectionBudget::acknowledge(StreamId stream, Share& share) {
  if (share.owed == 0) return;
  // Compared before the grant changes either count; a stream beside another holder may not queue.
  const bool sole_holder = held_ == share.held;
  const std::size_t granted = shared_->take(this, held_, share.owed, sole_holder, turn_);
  if (granted > 0) {
    acknowledger_.acknowledge(stream, granted);
    held_ += granted;
    share.held += granted;
    share.owed -= granted;
  }
  if (share.owed > 0) held_back_ = true;  // the peer waits for its window
}

std::size_t ConnectionBudget::release(StreamId stream, Share& share) {
  if (!shared_) return 0;
  if (share.owed > 0) {
    acknowledger_.acknowledge(stream, share.owed);
    share.owed = 0;
  }
  const std::size_t released = share.held;
  held_ -= share.held;
  share.held = 0;
  shared_->give_back(released);
  return released;
}

void ConnectionBudget::release_closed(StreamId stream, Share& share) {
  if (!shared_) return;
  if (share.owed > 0) acknowledger_.acknowledge_closed(share.owed);
  // Cleared so that release() only gives back held bytes and acknowledges nothing on the closed
  // stream.
  share.owed = 0;
  release(stream, share);
}

}  // namespace orvex::http2
