/*
 * Renders a time as fixed-format UTC text, falling back to the plain count of seconds when it
 * cannot be broken down or formatted; the time_point overload converts and delegates.
 */
#include "common/utc_text.hpp"

namespace orvex {

std::string utc_text(std::time_t seconds) {
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) return std::to_string(seconds) + " s after the epoch";
  char text[48];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(seconds) + " s after the epoch";
  }
  return text;
}

std::string utc_text(std::chrono::system_clock::time_point when) {
  return utc_text(std::chrono::system_clock::to_time_t(when));
}

}  // namespace orvex
