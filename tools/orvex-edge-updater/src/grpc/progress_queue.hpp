#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {

class ProgressQueue;

// A sending end of a call's progress queue. Copies are further sending ends;
// the queue's stream ends once every one of them is gone. Sending never
// blocks and never fails: with the receiving end gone the item is dropped.
class ProgressSender {
 public:
  void send(orvex_edge_updater::RunUpdateProgress item) const;

  // Ends the stream now, whatever copies remain, and waits at most `bound`
  // until the receiving end is gone: its stream was closed after the last
  // item, or the client went away.
  void end_and_wait_for_receiver(std::chrono::milliseconds bound) const;

 private:
  friend std::pair<ProgressSender, class ProgressReceiver> make_progress_queue();
  struct Life;
  explicit ProgressSender(std::shared_ptr<Life> life) : life_(std::move(life)) {}
  std::shared_ptr<Life> life_;
};

// The receiving end: the body of a RunUpdate response. Dropping it (the
// client went away) discards what is queued and everything sent later.
class ProgressReceiver {
 public:
  enum class Poll { item, pending, ended };

  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&& other) noexcept;
  ~ProgressReceiver();

  // Takes the next item into `out`; `pending` means none yet, and the wake-up
  // function is called once when one arrives or the senders are all gone.
  [[nodiscard]] Poll poll(orvex_edge_updater::RunUpdateProgress& out);

  // Called (on a sending thread) when a pending poll can make progress.
  void set_wake_up(std::function<void()> wake_up);

 private:
  friend std::pair<ProgressSender, ProgressReceiver> make_progress_queue();
  explicit ProgressReceiver(std::shared_ptr<ProgressQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<ProgressQueue> queue_;
};

// A new unbounded queue: its first sending end and its receiving end.
[[nodiscard]] std::pair<ProgressSender, ProgressReceiver> make_progress_queue();

}  // namespace orvex::grpc
