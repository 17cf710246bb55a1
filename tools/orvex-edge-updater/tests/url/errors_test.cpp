#include <gtest/gtest.h>

#include "url/url.hpp"

namespace orvex::url {
namespace {

TEST(UrlParse, FirmwareBaseUrlIsNormalised) {
  const auto url = parse("HTTPS://Firmware.Example:443/Orvex");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->href(), "https://firmware.example/Orvex");
  EXPECT_EQ(url->scheme(), "https");
}

struct ErrorCase {
  const char* input;
  const char* message;
};

// The parser's error is shown as the cause under the pipeline's context
// message, so its text must say what was wrong.
TEST(UrlParse, FailureSaysWhatWasWrong) {
  const ErrorCase cases[] = {
      {"", "relative URL without a base"},
      {"firmware.example/Orvex/", "relative URL without a base"},
      {"/Orvex/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://:443/", "empty host"},
      {"https://firmware.example:99999/", "invalid port number"},
      {"https://firmware.example:44x/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3]/", "invalid IPv6 address"},
      {"https://firm ware.example/", "invalid domain character"},
      {"https://firm%25ware.example/", "invalid domain character"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"sc://a b/", "invalid host character"},
  };
  for (const auto& [input, message] : cases) {
    const auto url = parse(input);
    if (url) {
      ADD_FAILURE() << "'" << input << "' parsed as " << url->href();
      continue;
    }
    EXPECT_EQ(url.error().message(), message) << "input '" << input << "'";
  }
}

// Bytes that are not UTF-8 never reach the parser from the product, but
// must still parse safely: they read as U+FFFD.
TEST(UrlParse, InvalidUtf8ReadsAsReplacementCharacter) {
  const auto url = parse("https://h/\xFF\xC3");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD");
}

}  // namespace
}  // namespace orvex::url
