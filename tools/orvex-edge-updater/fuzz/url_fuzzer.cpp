// Feeds arbitrary bytes to the URL parser. Besides the sanitizers' checks,
// a parsed URL must serialise to ASCII and parse back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = orvex::url::parse(input);
  if (!url) return 0;
  const std::string href = url->href();
  for (const char c : href) {
    if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  const auto again = orvex::url::parse(href);
  if (!again || again->href() != href) __builtin_trap();
  return 0;
}
