#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace orvex::http2 {

// Small blocks for one connection, reused by size class instead of going
// back to the process's allocator. A call allocates and frees the same
// handful of small objects every time (a stream, its queued frames, copies
// of header lists): from free lists that is a pointer swap, where the
// process's allocator, after a burst of calls, spills into its slow path.
//
// Single-threaded, like the connection that owns it. Blocks larger than
// the largest class come straight from the process's allocator. Freed
// blocks are kept only up to `cache_limit` bytes, and trim() gives them all
// back, so an idle connection holds no more than that.
class BlockPool final : public std::pmr::memory_resource {
 public:
  // The largest block served from the free lists.
  static constexpr std::size_t LARGEST_BLOCK = 1024;

  explicit BlockPool(std::size_t cache_limit) : cache_limit_(cache_limit) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() override { trim(); }

  // Gives every cached block back to the process's allocator.
  void trim();
  // Bytes held in free blocks.
  [[nodiscard]] std::size_t cached() const { return cached_; }

 private:
  static constexpr std::size_t GRANULE = 32;
  static constexpr std::size_t CLASSES = LARGEST_BLOCK / GRANULE;
  struct FreeBlock {
    FreeBlock* next;
  };

  // The free list a block of `bytes` belongs to, and the size of its blocks.
  static constexpr std::size_t class_of(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / GRANULE; }
  static constexpr std::size_t class_size(std::size_t index) { return (index + 1) * GRANULE; }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::array<FreeBlock*, CLASSES> free_{};
  std::size_t cached_ = 0;
  const std::size_t cache_limit_;
};

}  // namespace orvex::http2
