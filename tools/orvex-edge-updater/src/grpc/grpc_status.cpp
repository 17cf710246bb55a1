/*
 * Rewrites a status message as printable ASCII, byte by byte: "50%" becomes "50%25", and the two
 * UTF-8 bytes of "é" become "%C3%A9".
 */
#include "grpc/grpc_status.hpp"

#include "common/ascii.hpp"

namespace orvex::grpc {

std::string percent_encode_grpc_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += UPPER_HEX_DIGITS[byte >> 4];
      out += UPPER_HEX_DIGITS[byte & 0xf];
    }
  }
  return out;
}

}  // namespace orvex::grpc
