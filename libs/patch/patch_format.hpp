#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "patch/codec.hpp"
#include "patch/patch.hpp"
#include "patch/sha256.hpp"

namespace orvex::patch {

// The fixed-size header at the start of every patch (docs/binary-patches.md
// gives it byte by byte). Integers are little-endian.
inline constexpr std::array<std::uint8_t, 8> PATCH_MAGIC{'O', 'R', 'V', 'X', 'P', 'T', 'C', 'H'};
// Version 1 knows the filters none, arm64 and x86-64 branches and the
// codecs zstd and bzip2; version 2 adds the Thumb-2 filter and LZMA2. A
// patch is written with the oldest version that has what it uses, so
// devices that read only version 1 still take every patch that needs
// nothing newer. PATCH_VERSION is the newest this build reads and writes.
inline constexpr std::uint32_t PATCH_VERSION = 2;
inline constexpr std::size_t HEADER_SIZE = 152;

// How the executable code of both builds was rewritten before diffing.
enum class Filter : std::uint8_t {
  none = 0,
  arm64_branches = 1,
  x86_64_branches = 2,
  thumb2_branches = 3,  // version 2
};

// The oldest format version that has `filter`, or `codec`.
[[nodiscard]] std::uint32_t version_for(Filter filter);
[[nodiscard]] std::uint32_t version_for(Codec codec);

// A range of file offsets [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Everything the header holds: what the public PatchHeader says, plus how
// to read the body.
struct RawHeader {
  std::uint32_t version = 1;  // as read; writing puts version_for(header)
  std::uint64_t base_size = 0;
  Sha256Digest base_sha256{};
  std::uint64_t result_size = 0;
  Sha256Digest result_sha256{};
  Filter filter = Filter::none;
  ByteRange base_code;    // where the filter applies in the base
  ByteRange result_code;  // and in the result
  // Each stream's codec and compressed length; the streams are stored one
  // after another after the header.
  Codec control_codec = Codec::zstd;
  Codec diff_codec = Codec::zstd;
  Codec extra_codec = Codec::zstd;
  std::uint64_t control_length = 0;
  std::uint64_t diff_length = 0;
  std::uint64_t extra_length = 0;
};

// The oldest format version that has everything `header` uses.
[[nodiscard]] std::uint32_t version_for(const RawHeader& header);

[[nodiscard]] std::array<std::uint8_t, HEADER_SIZE> encode_header(const RawHeader& header);

// Checks everything the header alone can show: the magic, the version, a
// known filter and codecs, code ranges inside their builds.
[[nodiscard]] Expected<RawHeader> decode_header(std::span<const std::uint8_t> bytes);

[[nodiscard]] PatchHeader public_header(const RawHeader& header);

// Reads the header from the start of `patch_fd` (by offset).
[[nodiscard]] Expected<RawHeader> read_raw_header(int patch_fd);

}  // namespace orvex::patch
