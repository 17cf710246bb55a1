#pragma once

#include <string>

#include "common/unicode.hpp"

namespace orvex::grpc {

// Protobuf strings must be UTF-8, or clients refuse the whole message. Text
// from the engine normally is; a stray invalid byte becomes U+FFFD instead
// of breaking the stream.
[[nodiscard]] inline std::string wire_text(std::string text) {
  if (is_valid_utf8(text)) return text;
  return decode_utf8_lossy(text);
}

}  // namespace orvex::grpc
