// Deferred calls: each runs at once on a worker of its own, however long
// the others take; one after another they reuse a waiting worker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "grpc/deferred_workers.hpp"

namespace orvex::grpc {
namespace {

using namespace std::chrono_literals;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int done = 0;
  bool open = false;
  std::set<std::thread::id> threads;
};

TEST(DeferredWorkers, CallsRunSideBySideAndThenReuseAWaitingWorker) {
  DeferredWorkers workers;
  Gate gate;
  // Three calls that each wait for the gate: all three must be running at
  // once, or a slow one would hold up the next.
  for (int i = 0; i < 3; ++i) {
    workers.run([&gate] {
      std::unique_lock lock(gate.mutex);
      ++gate.running;
      gate.changed.notify_all();
      gate.changed.wait(lock, [&gate] { return gate.open; });
      ++gate.done;
      gate.changed.notify_all();
    });
  }
  {
    std::unique_lock lock(gate.mutex);
    EXPECT_TRUE(gate.changed.wait_for(lock, 10s, [&gate] { return gate.running == 3; }));
    gate.open = true;
    gate.changed.notify_all();
    EXPECT_TRUE(gate.changed.wait_for(lock, 10s, [&gate] { return gate.done == 3; }));
  }
  std::this_thread::sleep_for(50ms);  // the workers wait for more

  for (int i = 0; i < 20; ++i) {
    std::unique_lock lock(gate.mutex);
    const int before = gate.done;
    lock.unlock();
    workers.run([&gate] {
      const std::lock_guard inner(gate.mutex);
      gate.threads.insert(std::this_thread::get_id());
      ++gate.done;
      gate.changed.notify_all();
    });
    lock.lock();
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.done == before + 1; }));
  }
  // One call after another: at most the three waiting workers ran them.
  EXPECT_LE(gate.threads.size(), 3u);
  // Before the workers end, the test's objects must outlive them.
  std::this_thread::sleep_for(DeferredWorkers::KEEP_IDLE + 500ms);
}

}  // namespace
}  // namespace orvex::grpc
