#pragma once

#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/expected.hpp"

namespace orvex {

// The process's asynchronous runtime: one worker thread per processor core
// the process may run on, each running an event loop (io_context) of its
// own, started at process start and kept running (even with nothing to do)
// until the Runtime is destroyed. Work given to one loop always runs on its
// one thread, so what a loop owns needs no lock.
class Runtime {
 public:
  // Fails with the system's error when the threads cannot be created.
  [[nodiscard]] static Expected<std::unique_ptr<Runtime>> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the loops and joins the workers.
  ~Runtime();

  // The event loops, one per worker thread.
  [[nodiscard]] std::span<asio::io_context* const> loops() const { return loop_pointers_; }
  [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }

 private:
  struct Loop {
    // Run by exactly one thread: asio can leave out its cross-thread
    // hand-offs for work posted from that thread.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  };

  Runtime() = default;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::io_context*> loop_pointers_;
  std::vector<std::thread> workers_;
};

}  // namespace orvex
