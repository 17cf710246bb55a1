#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::grpc {

// Bytes of run log a final result carries before it is cut.
inline constexpr std::size_t RUN_LOG_LIMIT = 120000;

// A log longer than RUN_LOG_LIMIT cut to at most that many bytes, at a
// UTF-8 character boundary, followed by "\n… (truncated)\n"; shorter logs
// unchanged.
[[nodiscard]] std::string cap_run_log(std::string log);

}  // namespace orvex::grpc
