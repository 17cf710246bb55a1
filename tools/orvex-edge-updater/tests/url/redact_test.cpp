#include <gtest/gtest.h>

#include "url/redact.hpp"
#include "url/url.hpp"

namespace orvex::url {
namespace {

// What a message shows of a base URL: the password never, everything else
// as it was written, parseable or not.
TEST(WithoutPassword, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://fleet:s3cretPW@fw.example/Orvex/", "https://fleet:***@fw.example/Orvex/"},
      {"https://fleet:s3cretPW@127.0.0.1:8443/Orvex/x-latest.firmware",
       "https://fleet:***@127.0.0.1:8443/Orvex/x-latest.firmware"},
      // The credentials end at the last '@'; the password may hold '@' and ':'.
      {"https://fleet:p@ss:w0rd@fw.example/", "https://fleet:***@fw.example/"},
      // An '@' in the path or query is no credential.
      {"https://fw.example/a:b@c?d:e@f", "https://fw.example/a:b@c?d:e@f"},
      {"https://fleet:pw@fw.example?x@y", "https://fleet:***@fw.example?x@y"},
      {"HTTPS:\\\\fleet:pw@fw.example\\Orvex", "HTTPS:\\\\fleet:***@fw.example\\Orvex"},
      // Text the parser refuses still loses its password.
      {"  https://fleet:pw@[::1/  ", "  https://fleet:***@[::1/  "},
      {"https://fleet:pw@", "https://fleet:***@"},
      // Nothing to hide.
      {"https://fleet@fw.example/", "https://fleet@fw.example/"},
      {"https://fleet:@fw.example/", "https://fleet:@fw.example/"},
      {"https://fw.example/Orvex/", "https://fw.example/Orvex/"},
      {"not a url: user:pw@host", "not a url: user:pw@host"},
      {"", ""},
  };
  for (const auto& [input, shown] : cases) EXPECT_EQ(without_password(input), shown) << input;
}

// The parser's serialisation of a URL with credentials loses its password
// the same way.
TEST(WithoutPassword, ParsedHrefLosesItsPassword) {
  const auto parsed = parse("https://fleet:s%33cret@FW.example:443/Orvex");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(without_password(parsed->href()), "https://fleet:***@fw.example/Orvex");
}

}  // namespace
}  // namespace orvex::url
