#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "engine/pipeline/update.hpp"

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
  // A retry of the download: shown at once, and on the line until it ends.
  void retry(unsigned retry, unsigned retries, std::chrono::milliseconds wait);
  void end();
  // Erases the line, if drawn, so that other text can be written to the
  // terminal; the next update draws it again.
  void clear();

 private:
  std::ostream& terminal_;
  std::size_t columns_;
  std::function<Clock::time_point()> now_;
  // When the current download first reported, and when the line was last drawn.
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> drawn_at_;
  // "retry 1/3" once the download has been retried.
  std::string retry_note_;
  // The figures last drawn.
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;

  void draw(std::string text, Clock::time_point now);
};

}  // namespace orvex::cli
