#include "main/runtime.hpp"

#include <sched.h>

#include <system_error>

namespace orvex {
namespace {

// The cores this process may run on (fewer than the machine's under
// taskset or a CPU set), at least one.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace

Expected<std::unique_ptr<Runtime>> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  const unsigned count = usable_cores();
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
  for (auto& loop : loops_) {
    loop->keep_running.reset();
    loop->io.stop();
  }
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace orvex
