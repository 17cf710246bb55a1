#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace orvex::publish {

// One line on a terminal, redrawn in place, saying which patches are being
// made and how far the whole set is. It writes nothing at all when it is
// off (standard error is not a terminal), so logs and pipes see only what
// they saw before. Not thread-safe: one thread draws.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool on, std::size_t width = 79);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // "Making patches: 2 of 5 done, 12 s; now chart-server from 1c7b101d, ..."
  void draw(std::size_t done, std::size_t total, const std::vector<std::string>& running,
            std::chrono::steady_clock::duration elapsed);
  // Clears the line, so what follows starts on a clean one.
  void clear();

 private:
  std::ostream& out_;
  bool on_;
  std::size_t width_;
  bool drawn_ = false;
  std::string last_;  // the text on the line now
};

// Whether `err` is the process's standard error and that is a terminal.
[[nodiscard]] bool is_terminal_stderr(const std::ostream& err);

}  // namespace orvex::publish
