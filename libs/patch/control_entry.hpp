#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvex::patch {

// One step of rebuilding the result: `add_length` bytes of the base (from
// the current base position) plus the same number of diff bytes, then
// `copy_length` bytes taken as they are from the extra stream, then the base
// position moves by `seek` (either way).
struct ControlEntry {
  std::uint64_t add_length = 0;
  std::uint64_t copy_length = 0;
  std::int64_t seek = 0;
};

// In the control stream an entry is three LEB128 varints: the two lengths,
// then the seek zigzag-encoded (0, -1, 1, -2, ... as 0, 1, 2, 3, ...).
void append_control_entry(std::vector<std::uint8_t>& out, const ControlEntry& entry);

enum class ControlParse { entry, need_more, malformed };

// Decodes one entry from `bytes` starting at `*at`; on `entry`, `*at` moves
// past it. `need_more`: the bytes end inside an entry.
[[nodiscard]] ControlParse next_control_entry(std::span<const std::uint8_t> bytes, std::size_t* at,
                                              ControlEntry* entry);

}  // namespace orvex::patch
