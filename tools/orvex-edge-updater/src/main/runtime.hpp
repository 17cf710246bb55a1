#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/expected.hpp"

namespace orvex {

// The process's asynchronous runtime: one io_context run by one worker
// thread per processor core, started at process start and kept running
// (even with nothing to do) until the Runtime is destroyed.
class Runtime {
 public:
  // Fails with the system's error when the threads cannot be created.
  [[nodiscard]] static Expected<std::unique_ptr<Runtime>> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins the workers.
  ~Runtime();

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }

 private:
  Runtime();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace orvex
