#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace orvex::patch {

// A binary patch turns one exact build of a service (the base) into another
// (the result). It is made where builds are published, from whole files in
// memory, and applied on the device by streaming through the base file, so
// the device's memory does not grow with the size of a build.

// What a patch says of the two builds it joins; read from its first bytes.
struct PatchHeader {
  std::uint64_t base_size = 0;
  std::string base_sha256;  // lower-case hex
  std::uint64_t result_size = 0;
  std::string result_sha256;  // lower-case hex
  std::uint32_t format_version = 1;
};

// Makes the patch that turns `base` into `result`.
[[nodiscard]] Expected<std::vector<std::uint8_t>> make_patch(std::span<const std::uint8_t> base,
                                                             std::span<const std::uint8_t> result);

// Reads the header at the start of a patch; an error names what is wrong
// (not a patch, an unknown version, too short).
[[nodiscard]] Expected<PatchHeader> read_patch_header(int patch_fd);

// Applies the patch read from `patch_fd` (from its start) to the base build
// open for reading at `base_fd` (read by offset, never loaded whole) and
// writes the result at `result_fd`'s current offset. The result is checked
// against the header's size and sha256 as it is written: a truncated or
// corrupt patch, or one made for another base, is an error, and whatever was
// written is the caller's to remove. Returns the header it applied.
[[nodiscard]] Expected<PatchHeader> apply_patch(int base_fd, int patch_fd, int result_fd);

// The object name, relative to the firmware base URL (and to the publisher's
// tree), of the patch from the build whose sha256 is `base_sha256` to the
// latest build of `binary`: "<binary>-latest.from-<base_sha256>.patch".
[[nodiscard]] std::string patch_object_name(std::string_view binary, std::string_view base_sha256);

}  // namespace orvex::patch
