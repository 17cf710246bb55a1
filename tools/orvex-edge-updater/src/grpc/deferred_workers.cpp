/*
 * Gives each work item to a waiting thread if one is to spare, otherwise to a new detached thread
 * that then serves the queue.
 */
#include "grpc/deferred_workers.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace orvex::grpc {

DeferredWorkers& DeferredWorkers::shared() {
  static DeferredWorkers& workers = *new DeferredWorkers;
  return workers;
}

void DeferredWorkers::run(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    // More idle workers than queued items: one of them is free for this.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(work));
      posted_.notify_one();
      return;
    }
  }
  // Shared with the thread's closure, so the item is still here to run if the thread cannot start.
  auto task = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([this, task] { serve(std::move(*task)); }).detach();
  } catch (const std::system_error&) {
    (*task)();
  }
}

void DeferredWorkers::serve(std::function<void()> work) {
  for (;;) {
    work();
    // Releases what the finished item holds before a wait that can last five seconds.
    work = nullptr;
    std::unique_lock lock(mutex_);
    ++idle_;
    const bool posted = posted_.wait_for(lock, KEEP_IDLE, [this] { return !queue_.empty(); });
    --idle_;
    if (!posted) return;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace orvex::grpc
