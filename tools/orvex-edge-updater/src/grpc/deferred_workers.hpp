#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvex::grpc {

// Runs deferred unary calls (GetStatus) off the connections' loops: each
// call on a worker of its own, as a thread per call would, but a worker
// that has finished waits a few seconds for the next call before it ends,
// so a steady stream of calls starts no thread per call.
class DeferredWorkers {
 public:
  static constexpr std::chrono::seconds KEEP_IDLE{5};

  // The process's workers (never destroyed: detached workers may still
  // wait on them while the process exits).
  [[nodiscard]] static DeferredWorkers& shared();

  // Hands `work` to an idle worker or starts one for it; runs it here when
  // no thread can be started.
  void run(std::function<void()> work);

 private:
  void serve(std::function<void()> work);

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  // Workers waiting for work; each takes one queued item.
  std::size_t idle_ = 0;
};

}  // namespace orvex::grpc
