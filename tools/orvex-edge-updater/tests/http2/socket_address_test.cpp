#include "http2/socket_address.hpp"

#include <gtest/gtest.h>

namespace orvex::http2 {
namespace {

struct Canonical {
  const char* input;
  const char* canonical;
};

TEST(SocketAddress, AcceptedFormsInCanonicalText) {
  const Canonical cases[] = {
      {"0.0.0.0:50054", "0.0.0.0:50054"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:0050054", "10.0.0.1:50054"},  // leading zeros in the port
      {"[0:0:0:0:0:0:0:0]:50054", "[::]:50054"},
      {"[::]:50054", "[::]:50054"},
      {"[::1]:1", "[::1]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      // One zero group is not compressed; the first of two longest runs is.
      {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},
      {"[2001:0:0:1:0:0:1:1]:80", "[2001::1:0:0:1:1]:80"},
      {"[1:0:0:2:0:0:0:3]:80", "[1:0:0:2::3]:80"},
      {"[0001:0db8::0001]:80", "[1:db8::1]:80"},
      // Only IPv4-mapped addresses keep a dotted tail.
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"[::FFFF:c000:0201]:80", "[::ffff:192.0.2.1]:80"},
      {"[::192.0.2.1]:80", "[::c000:201]:80"},
      {"[64:ff9b::192.0.2.33]:80", "[64:ff9b::c000:221]:80"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},
      {"[fe80::1%007]:80", "[fe80::1%7]:80"},
      {"[::1%4294967295]:80", "[::1%4294967295]:80"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(canonical_text(*parsed), c.canonical) << c.input;
  }
}

TEST(SocketAddress, RejectedForms) {
  const char* cases[] = {
      "",
      "localhost:50054",
      "010.0.0.1:50054",
      "10.0.0.01:1",
      "256.0.0.1:1",
      "1.2.3:1",
      "1.2.3.4.5:1",
      "1.2.3.4",
      "1.2.3.4:",
      "1.2.3.4:65536",
      "1.2.3.4:99999999999999999999",
      "1.2.3.4:-1",
      "1.2.3.4:+1",
      " 1.2.3.4:1",
      "1.2.3.4:1 ",
      "1.2.3.4:1/",
      "0x7f.0.0.1:1",
      "::1:50054",
      "[::1]",
      "[::1]:",
      "[::1]50054",
      "[::1]:1:",
      "[1.2.3.4]:1",
      "[::ffff:010.0.0.1]:1",
      "[1::2::3]:1",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[12345::]:1",
      "[::1%]:1",
      "[::1%eth0]:1",
      "[::1%4294967296]:1",
      "[ ::1]:1",
      "[::1 ]:1",
      "[::g]:1",
      "example.com:443",
  };
  for (const char* input : cases) EXPECT_FALSE(parse_socket_address(input).has_value()) << '"' << input << '"';
}

}  // namespace
}  // namespace orvex::http2
