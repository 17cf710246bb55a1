#pragma once

#include <cstdint>
#include <vector>

// Made-up executables for the code filters: a 64-bit ELF file whose one
// executable section holds functions that call one another (and, on arm64,
// load page addresses), laid out one after another. `grown` inserts that
// many instructions into one early function, so every later function moves
// and every relative call across it changes, as in a real rebuild.
namespace orvex::patch::testing {

// `arm` is a 32-bit ELF file of Thumb-2 code (armhf); `other` a 64-bit
// one of a machine without a filter.
enum class Machine : std::uint16_t { x86_64 = 62, aarch64 = 183, other = 40, arm = 0x128 };

[[nodiscard]] std::vector<std::uint8_t> synthetic_program(Machine machine, unsigned grown);

}  // namespace orvex::patch::testing
