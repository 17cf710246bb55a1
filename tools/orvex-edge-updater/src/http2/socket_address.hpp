#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace orvex::http2 {

// A literal IP socket address: an IPv4 or IPv6 address (with its scope
// number) and a port.
struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;            // IPv6 only
  std::uint16_t port = 0;
};

// Parses "a.b.c.d:port" or "[ipv6%scope]:port" and nothing else: no host
// names, no leading zeros in IPv4 parts, no blanks, nothing trailing. Ports
// are decimal, 0 to 65535, leading zeros allowed.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The canonical text form: dotted IPv4 and the port, or "[" + the RFC 5952
// form of the IPv6 address + "%scope" when the scope is not 0 + "]:" + port.
[[nodiscard]] std::string canonical_text(const SocketAddress& address);

// The address as an endpoint to listen on.
[[nodiscard]] asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address);

// The endpoint of a connected socket, to be written with canonical_text.
[[nodiscard]] SocketAddress socket_address_of(const asio::ip::tcp::endpoint& endpoint);

}  // namespace orvex::http2
