/*
 * Serves small blocks from free lists, one per size class, and passes the rest to operator new.
 * Allocation and deallocation each work out the list from the byte count, so a block must come
 * back with the size and alignment it was requested with. The link of a list lives inside the free
 * block itself, and cached_ follows the total size of the listed blocks.
 */
#include "http2/block_pool.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace orvex::http2 {
namespace {

// A kept block is poisoned but for its link, so that AddressSanitizer still
// sees a use after free.
void poison([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block, size);
#endif
}
void unpoison([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
}

// Blocks for the lists come from malloc, which promises no more than max_align_t alignment, so
// stricter requests bypass them even when small.
constexpr bool fits_class(std::size_t bytes, std::size_t alignment) {
  return bytes <= BlockPool::LARGEST_BLOCK && alignment <= alignof(std::max_align_t);
}

}  // namespace

void* BlockPool::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (!fits_class(bytes, alignment)) return ::operator new(bytes, std::align_val_t(alignment));
  // Sizes round up to a multiple of 32: 33 bytes give index 1 and a 64-byte block, 1024 bytes give
  // index 31, the last list.
  const std::size_t index = class_of(bytes);
  const std::size_t size = class_size(index);
  if (FreeBlock* block = free_[index]) {
    unpoison(block, size);
    free_[index] = block->next;
    cached_ -= size;
    return block;
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void BlockPool::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
  if (!fits_class(bytes, alignment)) return ::operator delete(block, bytes, std::align_val_t(alignment));
  const std::size_t index = class_of(bytes);
  const std::size_t size = class_size(index);
  if (cached_ + size > cache_limit_) return std::free(block);
  free_[index] = new (block) FreeBlock{free_[index]};
  cached_ += size;
  poison(static_cast<std::byte*>(block) + sizeof(FreeBlock), size - sizeof(FreeBlock));
}

void BlockPool::trim() {
  for (std::size_t index = 0; index < CLASSES; ++index) {
    while (FreeBlock* block = free_[index]) {
      free_[index] = block->next;
      unpoison(block, class_size(index));
      std::free(block);
    }
  }
  cached_ = 0;
}

}  // namespace orvex::http2
