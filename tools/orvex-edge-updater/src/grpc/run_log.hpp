#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::grpc {

// Bytes of run log a final result carries before it is cut.
inline constexpr std::size_t RUN_LOG_LIMIT = 120000;

// The run's transcript: every text line the plan reports, each followed by
// a line feed. Written and read on the plan's own thread only.
class RunLog {
 public:
  void append_line(std::string_view line);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A log longer than RUN_LOG_LIMIT cut to at most that many bytes, at a
// UTF-8 character boundary, followed by "\n… (truncated)\n"; shorter logs
// unchanged.
[[nodiscard]] std::string cap_run_log(std::string log);

}  // namespace orvex::grpc
