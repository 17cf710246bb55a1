#include "progress_line.hpp"

#include <unistd.h>

#include <iostream>

namespace orvex::publish {

namespace {

// Carriage return, then erase to the end of the line.
constexpr std::string_view REWIND = "\r\033[K";

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, bool on, std::size_t width) : out_(out), on_(on), width_(width) {}

void ProgressLine::draw(std::size_t done, std::size_t total, const std::vector<std::string>& running,
                        std::chrono::steady_clock::duration elapsed) {
  if (!on_) return;
  std::string text = "Making patches: " + std::to_string(done) + " of " + std::to_string(total) + " done, " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + " s";
  for (std::size_t i = 0; i < running.size(); ++i) text += (i == 0 ? "; now " : ", ") + running[i];
  // A line longer than the terminal would wrap, and the next redraw would
  // start on the wrong line.
  if (text.size() > width_) text = text.substr(0, width_ - 3) + "...";
  if (drawn_ && text == last_) return;
  out_ << REWIND << text << std::flush;
  drawn_ = true;
  last_ = std::move(text);
}

void ProgressLine::clear() {
  if (!on_ || !drawn_) return;
  out_ << REWIND << std::flush;
  drawn_ = false;
}

bool is_terminal_stderr(const std::ostream& err) { return &err == &std::cerr && ::isatty(STDERR_FILENO) == 1; }

}  // namespace orvex::publish
