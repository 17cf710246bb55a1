#include <gtest/gtest.h>

#include "engine/base_url.hpp"

namespace orvex::engine {
namespace {

TEST(DefaultFirmwareBaseUrl, IsHttpsUnderOrvex) {
  const std::string_view url = default_firmware_base_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/Orvex/")) << url;
}

TEST(ResolveBaseUrl, ChoosesTrimsParsesAndEndsWithOneSlash) {
  struct Case {
    std::optional<std::string> override_text;
    std::optional<std::string> configured;
    std::string expected;  // "default" stands for the built-in URL
  };
  const std::vector<Case> cases{
      {"https://fw.example/a/b", std::nullopt, "https://fw.example/a/b/"},
      {"https://fw.example/a/b/", std::nullopt, "https://fw.example/a/b/"},
      {"https://fw.example/a//", std::nullopt, "https://fw.example/a//"},
      {"HTTPS://FW.Example:443", std::nullopt, "https://fw.example/"},
      {"https://fw.example:8443", std::nullopt, "https://fw.example:8443/"},
      {" \t\n https://fw.example/x \u3000", std::nullopt, "https://fw.example/x/"},
      {"https://fw.example/p?channel=beta", std::nullopt, "https://fw.example/p?channel=beta/"},
      {"https://fw.example/a b", std::nullopt, "https://fw.example/a%20b/"},
      // A blank override falls back to the configured URL, then to the default.
      {" \u00A0\t", "https://env.example/Orvex", "https://env.example/Orvex/"},
      {std::nullopt, "  https://env.example/  ", "https://env.example/"},
      {"", "https://env.example/", "https://env.example/"},
      {std::nullopt, " \t ", "default"},
      {std::nullopt, std::nullopt, "default"},
      {"   ", "", "default"},
      // An override wins over the configured URL.
      {"https://cli.example/", "https://env.example/", "https://cli.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_text.value_or("<absent>") + " | " + c.configured.value_or("<unset>"));
    const auto resolved = resolve_base_url(c.override_text, c.configured.value_or(""));
    ASSERT_TRUE(resolved) << resolved.error().one_line();
    EXPECT_EQ(*resolved, c.expected == "default" ? std::string(default_firmware_base_url()) : c.expected);
  }
}

TEST(ResolveBaseUrl, RefusesWhatIsNotAnHttpsUrl) {
  struct Case {
    std::optional<std::string> override_text;
    std::optional<std::string> configured;
    std::string message;
    bool has_cause;
  };
  const std::vector<Case> cases{
      {"http://fw.example/Orvex/", std::nullopt, "base_url must use https://", false},
      {std::nullopt, "http://env.example/", "base_url must use https://", false},
      {"ftp://fw.example/", std::nullopt, "base_url must use https://", false},
      {"file:///data/firmware/", std::nullopt, "base_url must use https://", false},
      // A present but invalid override never falls back to the configured URL.
      {" https://fw.example:99999/ ", "https://env.example/", "Invalid base_url 'https://fw.example:99999/'",
       true},
      {"fw.example/Orvex/", "https://env.example/", "Invalid base_url 'fw.example/Orvex/'", true},
      {std::nullopt, "https://", "Invalid base_url 'https://'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto resolved = resolve_base_url(c.override_text, c.configured.value_or(""));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), c.message);
    EXPECT_EQ(!resolved.error().causes().empty(), c.has_cause) << resolved.error().one_line();
  }
}

}  // namespace
}  // namespace orvex::engine
