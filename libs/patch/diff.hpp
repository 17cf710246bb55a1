#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.hpp"

namespace orvex::patch {

// The three uncompressed streams of a patch body: control entries (see
// control_entry.hpp), the bytes added to base bytes, the bytes taken as
// they are.
struct DiffStreams {
  std::vector<std::uint8_t> control;
  std::vector<std::uint8_t> diff;
  std::vector<std::uint8_t> extra;
};

// The largest base the suffix sorter takes (its indices are 32-bit).
inline constexpr std::uint64_t MAX_BASE_SIZE = 0x7fffffffU - 1;

// Finds how `result` is made of `base`: long approximate matches (found
// through the base's suffix array) become add entries whose diff bytes are
// mostly zero; what matches nothing goes to the extra stream.
[[nodiscard]] Expected<DiffStreams> diff_builds(std::span<const std::uint8_t> base,
                                                std::span<const std::uint8_t> result);

}  // namespace orvex::patch
