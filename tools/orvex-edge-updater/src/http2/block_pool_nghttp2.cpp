/*
 * Adapts a BlockPool to nghttp2's C allocator callbacks. The pool travels as the user_data
 * pointer, and the library's pointer lies HEADER bytes into the pool's block, past the stored
 * size. Release and resize step back over that header to read it.
 */
#include "http2/block_pool_nghttp2.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace orvex::http2 {
namespace {

// nghttp2's allocator on a pool: each block has its size in front.
struct LibraryMemory {
  // A full alignment unit, so that the data behind the size stays aligned for any ordinary type.
  static constexpr std::size_t HEADER = alignof(std::max_align_t);

  static BlockPool& pool(void* user_data) { return *static_cast<BlockPool*>(user_data); }
  static std::size_t size_of(const std::byte* block) {
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    return size;
  }

  static void* allocate(std::size_t size, void* user_data) {
    if (size > SIZE_MAX - HEADER) return nullptr;
    // The pool reports exhaustion by throwing, which must not pass through C code; the library
    // expects null instead.
    try {
      auto* block = static_cast<std::byte*>(pool(user_data).allocate(size + HEADER));
      std::memcpy(block, &size, sizeof size);
      return block + HEADER;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  static void release(void* data, void* user_data) {
    if (data == nullptr) return;
    std::byte* block = static_cast<std::byte*>(data) - HEADER;
    pool(user_data).deallocate(block, size_of(block) + HEADER);
  }
  static void* zeroed(std::size_t count, std::size_t size, void* user_data) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* data = allocate(count * size, user_data);
    if (data != nullptr) std::memset(data, 0, count * size);
    return data;
  }
  static void* resize(void* data, std::size_t size, void* user_data) {
    if (data == nullptr) return allocate(size, user_data);
    const std::size_t old_size = size_of(static_cast<std::byte*>(data) - HEADER);
    // Growing within the recorded size needs no move either: a block made for 100 bytes, cut to 40
    // and then grown to 80, stays where it is.
    if (size <= old_size) return data;  // the block keeps its recorded size, so it is freed as what it is
    void* moved = allocate(size, user_data);
    // As with realloc, a failed move leaves the old block valid and still the caller's.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, data, old_size);
    release(data, user_data);
    return moved;
  }
};

}  // namespace

nghttp2_mem nghttp2_memory(BlockPool& pool) {
  return {&pool, &LibraryMemory::allocate, &LibraryMemory::release, &LibraryMemory::zeroed, &LibraryMemory::resize};
}

}  // namespace orvex::http2
