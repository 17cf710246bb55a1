/*
 * Converts socket addresses between text, the SocketAddress value and asio endpoints. Parsing
 * picks the family by a leading bracket, hands the pieces to strict helpers and returns nothing at
 * the first one that fails, so a caller gets no half-filled address. Address bytes stay in network
 * order throughout, with IPv4 in the first four of the sixteen, while the port is a plain number.
 * Writing goes the other way and yields one spelling per value, whatever spelling was parsed.
 */
#include "http2/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/ascii.hpp"
#include "common/ipv6_text.hpp"

namespace orvex::http2 {
namespace {

// A run of decimal digits no larger than `max`; leading zeros allowed.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value cannot wrap before the next multiplication: with a
    // maximum of 65535, "70000" stops at its last digit.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Four dotted decimal parts, each 0..255, none with a leading zero.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t length = 0;
    while (length < text.size() && is_ascii_digit(text[length])) ++length;
    if (length == 0 || length > 3) return false;
    // parse_decimal accepts leading zeros, so they are refused here: "0" passes, "01" does not.
    if (length > 1 && text.front() == '0') return false;
    const auto value = parse_decimal(text.substr(0, length), 255);
    if (!value) return false;
    out[part] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(length);
  }
  return text.empty();
}

// The standard IPv6 text form ("::" compression, dotted IPv4 tail) as the C
// library reads it. The tail's parts get the same no-leading-zero rule.
bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  // 45 is the longest form: six four-digit groups with their colons (30) plus a 15-character
  // dotted tail.
  if (text.empty() || text.size() > 45) return false;
  // This also refuses a null character, which would make inet_pton stop early and accept only the
  // front of the text.
  for (char c : text) {
    const bool hex = hex_digit_value(c) >= 0;
    if (!hex && c != ':' && c != '.') return false;
  }
  if (text.find('.') != std::string_view::npos) {
    const auto colon = text.rfind(':');
    std::uint8_t tail[4];
    if (colon == std::string_view::npos || !parse_ipv4(text.substr(colon + 1), tail)) return false;
  }
  // A string_view need not end in a null, which inet_pton relies on.
  const std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string ipv4_text(const std::uint8_t* bytes) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
  return out;
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups as "::", and a dotted tail only for IPv4-mapped
// addresses (::ffff:a.b.c.d).
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1]);

  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_text(bytes.data() + 12);
  return compressed_ipv6_text(groups);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[fe80::1%3]:443" this gives "fe80::1%3", and the rest is ":443".
    std::string_view inside = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    port_text = rest.substr(1);

    // The scope must be a number, so an interface name is refused. It is cut off first because
    // parse_ipv6 rejects '%'.
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      const auto scope = parse_decimal(inside.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
      if (!scope) return std::nullopt;
      address.scope_id = static_cast<std::uint32_t>(*scope);
      inside = inside.substr(0, percent);
    }
    if (!parse_ipv6(inside, address.bytes.data())) return std::nullopt;
    address.is_v6 = true;
  } else {
    // The first colon ends the address, so an IPv6 address without brackets fails in parse_ipv4.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(text.substr(0, colon), address.bytes.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  // An empty port is refused; 0 is accepted, and "0080" reads as 80.
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

std::string canonical_text(const SocketAddress& address) {
  if (!address.is_v6) return ipv4_text(address.bytes.data()) + ":" + std::to_string(address.port);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "literal" + std::string here.
  std::string out = "[";
  out += ipv6_text(address.bytes);
  // Scope 0 means none, so "%0" in parsed text is not written back.
  if (address.scope_id != 0) {
    out += '%';
    out += std::to_string(address.scope_id);
  }
  out += "]:";
  out += std::to_string(address.port);
  return out;
}

asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
  if (!address.is_v6) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(address.bytes.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

SocketAddress socket_address_of(const asio::ip::tcp::endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port();
  const asio::ip::address ip = endpoint.address();
  // IPv4 must return before to_v6(), which throws for such an address. An IPv4-mapped IPv6
  // endpoint stays IPv6.
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
    return address;
  }
  const asio::ip::address_v6 v6 = ip.to_v6();
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  address.is_v6 = true;
  address.scope_id = v6.scope_id();
  return address;
}

}  // namespace orvex::http2
