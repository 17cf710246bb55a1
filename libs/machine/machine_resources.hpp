#pragma once

#include <cstdint>
#include <optional>

namespace orvex::machine {

// The cores this process may run on (fewer than the machine's under
// taskset or a CPU set), at least one.
[[nodiscard]] unsigned usable_cores();

// The memory the kernel says can be taken without swapping
// (/proc/meminfo's MemAvailable), in bytes; nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> available_memory();

}  // namespace orvex::machine
