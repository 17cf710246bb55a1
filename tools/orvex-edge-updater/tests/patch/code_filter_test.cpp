#include "patch/code_filter.hpp"

#include <gtest/gtest.h>

#include "patch_files.hpp"

namespace orvex::patch {
namespace {

// Decoding undoes encoding for any bytes, at any block of any file, whatever
// the code range: the applier depends on it.
TEST(CodeFilter, DecodingUndoesEncodingForAnyBytes) {
  for (const Filter filter : {Filter::arm64_branches, Filter::x86_64_branches, Filter::thumb2_branches}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      testing::Bytes block = testing::random_bytes(seed % 3 == 0 ? 1000 + seed : FILTER_BLOCK_SIZE, seed);
      if (filter == Filter::arm64_branches) {
        // Plenty of BL and ADRP words, near and far.
        for (std::size_t at = 0; at + 4 <= block.size(); at += 4 * (1 + seed % 5)) {
          block[at + 3] = (at / 4) % 2 == 0 ? 0x94 : static_cast<std::uint8_t>(0x90 | (block[at + 3] & 0x60));
        }
      } else if (filter == Filter::thumb2_branches) {
        // BL and BLX pairs at even and odd halfwords, some overlapping.
        for (std::size_t at = 2 * (seed % 3); at + 4 <= block.size(); at += 2 * (1 + seed % 4)) {
          block[at + 1] = static_cast<std::uint8_t>(0xf0 | (block[at + 1] & 0x07));
          block[at + 3] = static_cast<std::uint8_t>(0xc0 | (block[at + 3] & 0x3f));
        }
      } else {
        // Plenty of calls and jumps with near displacements.
        for (std::size_t at = seed % 7; at + 5 <= block.size(); at += 5 + seed % 11) {
          block[at] = at % 2 == 0 ? 0xe8 : 0xe9;
          block[at + 4] = block[at + 1] % 2 == 0 ? 0x00 : 0xff;
        }
      }
      const std::uint64_t offset = FILTER_BLOCK_SIZE * (seed * 977U % 3000U);
      const ByteRange code{offset + seed * 3, offset + block.size() - seed % 9};
      testing::Bytes filtered = block;
      encode_block(filter, code, offset, filtered);
      EXPECT_NE(filtered, block) << "seed " << seed;
      decode_block(filter, code, offset, filtered);
      EXPECT_EQ(filtered, block) << "seed " << seed;
    }
  }
}

TEST(CodeFilter, OnlyCodeInsideTheRangeChanges) {
  testing::Bytes block(4096);
  for (std::size_t at = 0; at < block.size(); at += 4) block[at + 3] = 0x94;  // BL words
  testing::Bytes filtered = block;
  encode_block(Filter::arm64_branches, ByteRange{1024 + 2, 2048}, 0, filtered);
  // The word at 1024 straddles the range's start; the first whole one is 1028.
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 1028, filtered.begin()));
  EXPECT_TRUE(std::equal(block.begin() + 2048, block.end(), filtered.begin() + 2048));
  EXPECT_FALSE(std::equal(block.begin() + 1028, block.begin() + 2048, filtered.begin() + 1028));
}

}  // namespace
}  // namespace orvex::patch
