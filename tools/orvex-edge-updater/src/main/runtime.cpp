/*
 * Builds one event loop per usable core with a thread to run each, and takes them down again. The
 * loops are all in place before the first thread starts, and the threads are joined before the
 * loops they use are destroyed.
 */
#include "main/runtime.hpp"

#include <system_error>

#include "machine/machine_resources.hpp"

namespace orvex {

Expected<std::unique_ptr<Runtime>> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  const unsigned count = machine::usable_cores();
  try {
    runtime->loops_.reserve(count);
    runtime->loop_pointers_.reserve(count);
    runtime->workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      runtime->loops_.push_back(std::make_unique<Loop>());
      runtime->loop_pointers_.push_back(&runtime->loops_.back()->io);
    }
    for (unsigned i = 0; i < count; ++i) {
      runtime->workers_.emplace_back([io = runtime->loop_pointers_[i]] { io->run(); });
    }
  } catch (const std::system_error& e) {
    return Error(e.what());  // the destructor joins what did start
  }
  return runtime;
}

Runtime::~Runtime() {
  // Every loop is told to stop before the first join, so the workers wind down side by side.
  // stop() makes run() return even with work pending; releasing the guard alone would wait for
  // that work.
  for (auto& loop : loops_) {
    loop->keep_running.reset();
    loop->io.stop();
  }
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace orvex
