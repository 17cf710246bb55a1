#include "http2/block_pool.hpp"
#include "http2/block_pool_nghttp2.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <unordered_map>
#include <vector>

namespace orvex::http2 {
namespace {

TEST(BlockPool, AFreedBlockServesTheNextAskOfItsClass) {
  BlockPool pool(4096);
  void* first = pool.allocate(100);
  std::memset(first, 0xab, 100);
  pool.deallocate(first, 100);
  EXPECT_EQ(pool.cached(), 128u);
  // 97 to 128 bytes share a class; 129 does not.
  void* again = pool.allocate(120);
  EXPECT_EQ(again, first);
  EXPECT_EQ(pool.cached(), 0u);
  void* other = pool.allocate(129);
  EXPECT_NE(other, first);
  pool.deallocate(again, 120);
  pool.deallocate(other, 129);
}

TEST(BlockPool, KeepsNoMoreThanItsLimitAndTrimGivesEverythingBack) {
  BlockPool pool(1024);
  std::vector<void*> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(pool.allocate(64));
  for (void* block : blocks) pool.deallocate(block, 64);
  EXPECT_EQ(pool.cached(), 1024u);
  pool.trim();
  EXPECT_EQ(pool.cached(), 0u);
}

TEST(BlockPool, LargeAndOverAlignedBlocksAreNeverKept) {
  BlockPool pool(1 << 20);
  const struct {
    std::size_t bytes, alignment;
  } cases[] = {{BlockPool::LARGEST_BLOCK + 1, alignof(std::max_align_t)}, {64 * 1024, 8}, {64, 64}};
  for (const auto& c : cases) {
    void* block = pool.allocate(c.bytes, c.alignment);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u);
    std::memset(block, 1, c.bytes);
    pool.deallocate(block, c.bytes, c.alignment);
    EXPECT_EQ(pool.cached(), 0u);
  }
}

TEST(BlockPool, ServesAContainerThroughManyRounds) {
  BlockPool pool(8192);
  std::pmr::unordered_map<int, std::pmr::string> map(&pool);
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 20; ++i) map.emplace(i, std::pmr::string(static_cast<std::size_t>(40 + i), 'x'));
    ASSERT_EQ(map.at(19).size(), 59u);
    map.clear();
  }
  EXPECT_LE(pool.cached(), 8192u);
}

// nghttp2's allocator on the pool: its free() and realloc() are given no
// size, so each block must remember its own.
TEST(LibraryMemory, BlocksRememberTheirSizeAndImpossibleSizesAreRefused) {
  BlockPool pool(4096);
  nghttp2_mem memory = nghttp2_memory(pool);
  void* user = memory.mem_user_data;

  void* block = memory.malloc(100, user);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5a, 100);
  memory.free(block, user);
  EXPECT_EQ(pool.cached(), 128u);  // 100 bytes and the size in front: one block of the 128-byte class

  auto* zeroed = static_cast<unsigned char*>(memory.calloc(10, 10, user));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(zeroed, block);  // the freed block again, cleared
  EXPECT_TRUE(std::all_of(zeroed, zeroed + 100, [](unsigned char b) { return b == 0; }));

  // Shrinking keeps the block; growing moves it with its bytes.
  EXPECT_EQ(memory.realloc(zeroed, 50, user), zeroed);
  zeroed[0] = 7;
  auto* grown = static_cast<unsigned char*>(memory.realloc(zeroed, 2000, user));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[0], 7);
  EXPECT_EQ(grown[99], 0);
  EXPECT_EQ(pool.cached(), 128u);  // the old block, freed as the size it was made with
  memory.free(grown, user);

  void* fresh = memory.realloc(nullptr, 10, user);
  EXPECT_NE(fresh, nullptr);
  memory.free(fresh, user);
  memory.free(nullptr, user);

  EXPECT_EQ(memory.malloc(SIZE_MAX, user), nullptr);
  EXPECT_EQ(memory.calloc(SIZE_MAX / 2, 4, user), nullptr);
}

}  // namespace
}  // namespace orvex::http2
