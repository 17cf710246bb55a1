/*
 * Carries progress messages from sending threads to the one reader of a call. Both ends share a
 * mutex-guarded ProgressQueue: senders push, and the reader polls until it gets pending, then
 * waits for its wake-up function. The stream ends when the last sender copy destroys the shared
 * Life or when a sender ends it explicitly. Dropping the receiver closes the other side and
 * releases a sender waiting for that.
 */
#include "grpc/progress_queue.hpp"

#include <condition_variable>

namespace orvex::grpc {

// Shared by the sending ends and the receiving end of one call.
class ProgressQueue {
 public:
  void push(orvex_edge_updater::RunUpdateProgress item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_open_) return;
      items_.push_back(std::move(item));
      wake = take_wake_up();
    }
    // Called with the mutex released, because the function may poll the queue again, which takes
    // the same non-recursive mutex.
    if (wake) wake();
  }

  // Can run twice for one queue: from end_and_wait_for_receiver and again when Life is destroyed.
  void senders_gone() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      senders_open_ = false;
      wake = take_wake_up();
    }
    if (wake) wake();
  }

  void receiver_gone() {
    {
      std::lock_guard lock(mutex_);
      receiver_open_ = false;
      items_.clear();
      wake_up_ = nullptr;
    }
    receiver_closed_.notify_all();
  }

  void wait_for_receiver(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate returns at once if the receiver has already gone and ignores spurious
    // wake-ups. Running out of time is not reported.
    receiver_closed_.wait_for(lock, bound, [this] { return !receiver_open_; });
  }

  ProgressReceiver::Poll poll(orvex_edge_updater::RunUpdateProgress& out) {
    std::lock_guard lock(mutex_);
    // Items are checked before the end, so whatever was queued before the senders left is still
    // delivered.
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return ProgressReceiver::Poll::item;
    }
    if (!senders_open_) return ProgressReceiver::Poll::ended;
    // Set under the same lock as the empty check, so no push can slip in between and leave the
    // reader asleep.
    reader_waiting_ = true;
    return ProgressReceiver::Poll::pending;
  }

  void set_wake_up(std::function<void()> wake_up) {
    std::lock_guard lock(mutex_);
    wake_up_ = std::move(wake_up);
  }

 private:
  // The wake-up to call after unlocking, only when a reader is waiting, so
  // a burst of sends wakes the reader once.
  std::function<void()> take_wake_up() {
    if (!reader_waiting_ || !wake_up_) return nullptr;
    // After a pending poll, three quick sends wake the reader on the first only; the next pending
    // poll arms it again.
    reader_waiting_ = false;
    return wake_up_;
  }

  std::mutex mutex_;
  std::condition_variable receiver_closed_;
  std::deque<orvex_edge_updater::RunUpdateProgress> items_;
  bool senders_open_ = true;
  bool receiver_open_ = true;
  bool reader_waiting_ = false;
  std::function<void()> wake_up_;
};

// Lives as long as any copy of a sender; its end is the end of the stream.
struct ProgressSender::Life {
  explicit Life(std::shared_ptr<ProgressQueue> q) : queue(std::move(q)) {}
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;
  ~Life() { queue->senders_gone(); }
  std::shared_ptr<ProgressQueue> queue;
};

void ProgressSender::send(orvex_edge_updater::RunUpdateProgress item) const { life_->queue->push(std::move(item)); }

void ProgressSender::end_and_wait_for_receiver(std::chrono::milliseconds bound) const {
  life_->queue->senders_gone();
  life_->queue->wait_for_receiver(bound);
}

ProgressReceiver::~ProgressReceiver() {
  // A moved-from receiver has no queue and must not close the one it handed over.
  if (queue_) queue_->receiver_gone();
}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->receiver_gone();  // the end being replaced is dropped
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ProgressReceiver::Poll ProgressReceiver::poll(orvex_edge_updater::RunUpdateProgress& out) { return queue_->poll(out); }

void ProgressReceiver::set_wake_up(std::function<void()> wake_up) { queue_->set_wake_up(std::move(wake_up)); }

std::pair<ProgressSender, ProgressReceiver> make_progress_queue() {
  auto queue = std::make_shared<ProgressQueue>();
  // Only senders hold Life, so the receiver's own share of the queue does not delay the end of the
  // stream.
  return {ProgressSender(std::make_shared<ProgressSender::Life>(queue)), ProgressReceiver(queue)};
}

}  // namespace orvex::grpc
