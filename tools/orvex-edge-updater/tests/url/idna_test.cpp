// Domain to ASCII paths that the WPT data reaches only lightly: labels that
// libidn2 refuses for hyphens or length and that are re-mapped inside
// wrapping letters.
#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace orvex::url {
namespace {

struct HostCase {
  std::string input;
  const char* host;  // nullptr: the URL must fail
};

TEST(DomainToAscii, LabelsRefusedByLibidn2ForHyphensOrLength) {
  const std::string digits70 = "0123456789012345678901234567890123456789012345678901234567890123456789";
  const HostCase cases[] = {
      // Longer than 63 octets and split into pieces; the decomposed e + U+0301
      // after a split point still composes to U+00E9.
      {"x" + digits70 + "e\xCC\x81", "xn--x0123456789012345678901234567890123456789012345678901234567890123456789-big"},
      {"-\xC3\xA9\xC3\xA9\xC3\xA9-", "xn-----bjaaa"},
      // A leading combining mark stays an error behind the wrapping, whether
      // it composes with the wrapping letter (U+0301) or not (U+0331).
      {"\xCC\x81-", nullptr},
      {"\xCC\xB1-", nullptr},
      // Our bound on labels we Punycode-encode ourselves.
      {"-" + std::string(300, 'a') + "\xC3\xA9", nullptr},
  };
  for (const auto& [input, host] : cases) {
    const auto url = parse("https://" + input + "/");
    if (host == nullptr) {
      EXPECT_FALSE(url) << "input '" << input << "' gave " << (url ? url->host() : "");
    } else if (!url) {
      ADD_FAILURE() << "input '" << input << "' failed: " << url.error().message();
    } else {
      EXPECT_EQ(url->host(), host) << "input '" << input << "'";
    }
  }
}

}  // namespace
}  // namespace orvex::url
