#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "engine/update.hpp"

namespace orvex::cli {

// Whether a one-shot run draws the live download line on standard error:
// only for a person at a terminal that understands cursor control, and
// never next to JSON lines, which are for programs.
[[nodiscard]] bool progress_line_wanted(bool err_is_terminal, bool json_lines, const std::optional<std::string>& term);

// The width of the terminal on `fd`, or nothing when `fd` is not a terminal.
[[nodiscard]] std::optional<std::size_t> terminal_columns(int fd);

// Draws one self-updating line on a terminal while a download runs: redrawn
// in place at most ten times a second, cut to the terminal's width, and
// erased when the download ends, so the terminal reads as if it had never
// been there. Used from the thread that runs the plan only.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

  ProgressLine(std::ostream& terminal, std::size_t columns, std::function<Clock::time_point()> now = Clock::now);

  // The hook to hand to the engine; it refers to this object.
  [[nodiscard]] engine::DownloadProgress hook();

  void update(std::uint64_t received, std::optional<std::uint64_t> total);
  void end();

 private:
  std::ostream& terminal_;
  std::size_t columns_;
  std::function<Clock::time_point()> now_;
  // When the current download first reported, and when the line was last drawn.
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> drawn_at_;
};

}  // namespace orvex::cli
