#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "patch/patch_format.hpp"

namespace orvex::patch {

// Executables change their relative branch targets all over when code moves
// between builds; written as absolute targets they mostly stay the same,
// which leaves the diff far more zeros. The rewrite works on blocks of
// FILTER_BLOCK_SIZE bytes at file offsets that are multiples of it, each
// on its own, so the base can be read (and rewritten) at any offset.
inline constexpr std::size_t FILTER_BLOCK_SIZE = 64 * 1024;

// Which filter suits a build: arm64 or x86-64 for 64-bit little-endian ELF
// files of those machines (with the range of their executable sections),
// none for anything else.
struct CodeKind {
  Filter filter = Filter::none;
  ByteRange code;
};
[[nodiscard]] CodeKind code_kind(std::span<const std::uint8_t> file);

// Rewrites relative targets as absolute ones (encode) or back (decode) in
// one block that starts at file offset `offset` (a multiple of
// FILTER_BLOCK_SIZE; the last block of a file may be shorter). Only whole
// instructions inside `code` change.
void encode_block(Filter filter, ByteRange code, std::uint64_t offset, std::span<std::uint8_t> block);
void decode_block(Filter filter, ByteRange code, std::uint64_t offset, std::span<std::uint8_t> block);

// encode_block over a whole file.
void encode_file(Filter filter, ByteRange code, std::span<std::uint8_t> file);

}  // namespace orvex::patch
