/*
 * Turns raw download counters into the text of one progress line. The sizes and the rate share one
 * byte formatter, and the time left comes from the average rate since the start, so it reacts
 * slowly to speed changes. No state is kept between calls.
 */
#include "main/download_figures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace orvex::cli {

namespace {

constexpr std::array<const char*, 5> UNITS{"B", "KiB", "MiB", "GiB", "TiB"};
// Above this a value would print as "1024.0", so it moves up a unit.
constexpr double UNIT_STEP_AT = 1023.95;
constexpr double MAX_SECONDS_LEFT = 99 * 3600 + 59 * 60 + 59;

std::string formatted(const char* format, double value, const char* unit) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), format, value, unit);
  return text.data();
}

std::string two_digits(long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "0:06", "12:34", "1:02:03"; capped at 99:59:59.
std::string clock_text(double seconds) {
  // Clamping comes before the cast because a tiny rate gives a number of seconds too large for a
  // long. Rounding up shows 0.2 s as "0:01".
  const auto whole = static_cast<long>(std::ceil(std::clamp(seconds, 0.0, MAX_SECONDS_LEFT)));
  const std::string minutes_seconds = two_digits(whole / 60 % 60) + ":" + two_digits(whole % 60);
  if (whole >= 3600) return std::to_string(whole / 3600) + ":" + minutes_seconds;
  return std::to_string(whole / 60) + ":" + two_digits(whole % 60);
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The first division is unconditional, as bytes were handled above. 1048575 gives 1023.999 KiB,
  // which moves on to "1.0 MiB"; TiB is the last unit, however large the value.
  while (unit + 1 < UNITS.size() && (unit == 0 || value >= UNIT_STEP_AT)) {
    value /= 1024;
    ++unit;
  }
  return formatted("%.1f %s", value, UNITS[unit]);
}

std::string download_figures(std::uint64_t received, std::optional<std::uint64_t> total,
                             std::chrono::duration<double> elapsed) {
  const double seconds = elapsed.count();
  // Bytes per second; none before any time has passed.
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;

  std::string text = byte_size_text(received);
  if (total) {
    // In floating point: a hostile announced size must not overflow.
    const double part = static_cast<double>(std::min(received, *total)) / static_cast<double>(std::max<std::uint64_t>(*total, 1));
    // Rounding down shows 99.9% as "99%"; a total of 0 gives "0%".
    text += " / " + byte_size_text(*total) + "  " + std::to_string(static_cast<int>(std::floor(part * 100))) + "%";
  }
  if (seconds > 0) text += "  " + byte_size_text(static_cast<std::uint64_t>(rate)) + "/s";
  if (total && rate > 0) {
    // The min stops the unsigned subtraction from wrapping when more arrives than was announced;
    // the time left is then "0:00".
    const double left = static_cast<double>(*total - std::min(received, *total)) / rate;
    text += "  " + clock_text(left) + " left";
  }
  return text;
}

}  // namespace orvex::cli
