// Feeds arbitrary bytes to the URL parser. Besides the sanitizers' checks,
// a parsed URL must serialise to ASCII and parse back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "url/url.hpp"

using orvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = orvex::url::parse(orvex::fuzz::as_text(data, size));
  if (!url) return 0;
  const std::string href = url->href();
  for (const char c : href) require(static_cast<unsigned char>(c) < 0x80, "href is ASCII");
  const auto again = orvex::url::parse(href);
  require(again && again->href() == href, "href parses back to itself");
  return 0;
}
