/*
 * Turns the download callbacks of the engine into one terminal line that is redrawn in place.
 * hook() binds those callbacks to this object; update() and retry() compose the text, draw()
 * writes it, and end() wipes line and state for the next download. drawn_at_ ties them together:
 * it limits the redraw rate and also tells whether there is a line to erase.
 */
#include "main/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "main/download_figures.hpp"

namespace orvex::cli {

namespace {

constexpr std::size_t FALLBACK_COLUMNS = 80;
// Back to the start of the line, then clear to its end.
constexpr std::string_view CARRIAGE_RETURN = "\r";
constexpr std::string_view CLEAR_TO_END = "\033[K";

}  // namespace

bool progress_line_wanted(bool err_is_terminal, bool json_lines, const std::optional<std::string>& term) {
  // An unset terminal type differs from "dumb" too, so it counts as able to draw.
  return err_is_terminal && !json_lines && term != "dumb";
}

std::optional<std::size_t> terminal_columns(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  winsize size{};
  // A terminal that does not tell its width, or tells 0, is still a terminal: it gets 80 columns,
  // not nothing.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return FALLBACK_COLUMNS;
  return size.ws_col;
}

ProgressLine::ProgressLine(std::ostream& terminal, std::size_t columns, std::function<Clock::time_point()> now)
    : terminal_(terminal), columns_(columns), now_(std::move(now)) {}

engine::DownloadProgress ProgressLine::hook() {
  return {[this](std::uint64_t received, std::optional<std::uint64_t> total) { update(received, total); },
          [this] { end(); },
          [this](unsigned number, unsigned retries, std::chrono::milliseconds wait) { retry(number, retries, wait); },
          {}};
}

void ProgressLine::update(std::uint64_t received, std::optional<std::uint64_t> total) {
  const Clock::time_point now = now_();
  if (!started_) started_ = now;
  // With updates at 0, 40 and 100 ms the second is dropped, before its figures are stored: retry()
  // then shows the figures last drawn.
  if (drawn_at_ && now - *drawn_at_ < REDRAW_INTERVAL) return;

  received_ = received;
  total_ = total;
  std::string text = download_figures(received, total, now - *started_);
  if (!retry_note_.empty()) text += "  " + retry_note_;
  draw(std::move(text), now);
}

void ProgressLine::retry(unsigned retry, unsigned retries, std::chrono::milliseconds wait) {
  const Clock::time_point now = now_();
  if (!started_) started_ = now;
  retry_note_ = "retry " + std::to_string(retry) + "/" + std::to_string(retries);
  // Rounded up, so a wait of 1500 ms reads "2 s" and a short one never "0 s".
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  std::string text = byte_size_text(received_);
  if (total_) text += " / " + byte_size_text(*total_);
  draw(text + "  cut off; " + retry_note_ + " in " + std::to_string(seconds) + " s", now);
}

void ProgressLine::draw(std::string text, Clock::time_point now) {
  // The last column stays free: writing into it makes some terminals wrap,
  // and a wrapped line can no longer be erased from its start.
  if (columns_ < 2) return;
  if (text.size() > columns_ - 1) text.resize(columns_ - 1);
  terminal_ << CARRIAGE_RETURN << text << CLEAR_TO_END << std::flush;
  drawn_at_ = now;
}

void ProgressLine::clear() {
  if (drawn_at_) terminal_ << CARRIAGE_RETURN << CLEAR_TO_END << std::flush;
  // Forgetting the draw time also lifts the rate limit, so the next update redraws at once.
  drawn_at_.reset();
}

void ProgressLine::end() {
  clear();
  started_.reset();
  retry_note_.clear();
  received_ = 0;
  total_.reset();
}

}  // namespace orvex::cli
