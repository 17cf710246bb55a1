#pragma once

#include <nghttp2/nghttp2.h>

#include "http2/block_pool.hpp"

namespace orvex::http2 {

// nghttp2's allocator (for nghttp2_session_server_new3), drawing on
// `pool`, which must outlive the session. The library's free() and
// realloc() do not say how large a block was, so each block carries its
// size in front.
[[nodiscard]] nghttp2_mem nghttp2_memory(BlockPool& pool);

}  // namespace orvex::http2
