#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace orvex::engine {

// An unsigned 128-bit number kept as two 64-bit halves, because 32-bit ARM
// compilers have no 128-bit integer type. Only its decimal digits are ever
// used: they name the staging file.
struct StagingSuffix {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  friend auto operator<=>(const StagingSuffix&, const StagingSuffix&) = default;

  // Decimal digits without leading zeros ("0" for zero).
  [[nodiscard]] std::string decimal() const;
};

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] StagingSuffix staging_suffix();

}  // namespace orvex::engine
