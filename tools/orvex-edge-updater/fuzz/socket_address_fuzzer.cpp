// The listening-address grammar: anything parsed has a canonical text that
// parses back to the same address and is its own canonical text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "http2/socket_address.hpp"

using orvex::fuzz::require;

namespace {

bool same(const orvex::http2::SocketAddress& a, const orvex::http2::SocketAddress& b) {
  return a.is_v6 == b.is_v6 && a.bytes == b.bytes && a.scope_id == b.scope_id && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto address = orvex::http2::parse_socket_address(orvex::fuzz::as_text(data, size));
  if (!address) return 0;
  if (!address->is_v6) {
    require(address->scope_id == 0, "IPv4 has no scope");
    for (std::size_t i = 4; i < address->bytes.size(); ++i) require(address->bytes[i] == 0, "IPv4 uses four bytes");
  }
  const std::string text = orvex::http2::canonical_text(*address);
  const auto again = orvex::http2::parse_socket_address(text);
  require(again.has_value(), "canonical text parses");
  require(same(*address, *again), "canonical text is the same address");
  require(orvex::http2::canonical_text(*again) == text, "canonical text is stable");
  return 0;
}
