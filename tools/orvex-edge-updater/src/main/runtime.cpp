#include "main/runtime.hpp"

#include <system_error>

namespace orvex {

Runtime::Runtime() : keep_running_(asio::make_work_guard(io_)) {}

Expected<std::unique_ptr<Runtime>> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  unsigned count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  try {
    runtime->workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
    }
  } catch (const std::system_error& e) {
    return Error(e.what());  // the destructor joins what did start
  }
  return runtime;
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace orvex
