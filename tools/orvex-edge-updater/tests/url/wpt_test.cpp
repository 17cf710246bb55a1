// Runs the web-platform-tests URL data: every absolute-URL entry of
// urltestdata.json and every host of toascii.json.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "url/url.hpp"

namespace orvex::url {
namespace {

nlohmann::json load_data(const std::string& name) {
  const std::string path = std::string(ORVEX_WPT_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open URL test data " << path;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(in);
}

// Parses a copy of `input` in a heap buffer of exactly its size (no NUL),
// so that the sanitizer build reports any read past the end.
Expected<Url> parse_exact_copy(const std::string& input) {
  const std::unique_ptr<char[]> buffer(new char[input.size()]);
  std::memcpy(buffer.get(), input.data(), input.size());
  return parse(std::string_view(buffer.get(), input.size()));
}

// Hosts where libidn2 2.3.3 (Debian 12) disagrees with the data. Its UTS #46
// table is Unicode 14's; the data follows a newer table that maps or
// ignores these code points differently.
const std::set<std::string> known_idna_differences_toascii = {
    "look\u180Eout.net",  // U+180E: disallowed there, ignored in the data
    "look\u206Bout.net",  // U+206B: disallowed there, ignored in the data
    "\u04C0.com",         // U+04C0: disallowed there, mapped to U+04CF in the data
    "\U0002F868.com",     // U+2F868: disallowed there, mapped to U+36FC in the data
    "\u2183.com",         // U+2183: disallowed there, mapped to U+2184 in the data
    "\u1E9E.com",         // U+1E9E: mapped to "ss" there, to U+00DF in the data
    "\u1E9E.foo.com",
    // U+05BE makes this a bidi domain name that breaks the bidi rule.
    // libidn2 runs that rule only in non-transitional mode, which refuses
    // U+05BE (IDNA2008-disallowed, valid in UTS #46) before reaching it.
    "look\u05BEout.net",
};
const std::set<std::string> known_idna_differences_url = {};

// Compares one parsed URL with the entry's expected components; returns
// the mismatches as text, empty when all agree.
std::string mismatches(const Url& url, const nlohmann::json& entry) {
  const std::pair<const char*, std::string> actual[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
      {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},
  };
  std::string out;
  for (const auto& [key, value] : actual) {
    if (!entry.contains(key)) continue;
    const std::string expected = entry[key].get<std::string>();
    if (value != expected) out += std::string(" ") + key + "='" + value + "' want '" + expected + "'";
  }
  return out;
}

// Sorts each entry's problem: a listed IDNA-library difference is noted, any
// other problem fails the test; at the end every listed difference must
// still occur, so one that starts passing is noticed.
class DifferenceCheck {
 public:
  explicit DifferenceCheck(const std::set<std::string>& known) : known_(known) {}

  void report(const std::string& input, const std::string& problem) {
    if (problem.empty()) return;
    if (known_.count(input) != 0) {
      seen_.insert(input);
      return;
    }
    ADD_FAILURE() << "input " << nlohmann::json(input).dump() << ": " << problem;
  }

  void expect_every_known_difference_seen() const {
    for (const std::string& input : known_) {
      EXPECT_EQ(seen_.count(input), 1U) << "known IDNA difference " << nlohmann::json(input).dump() << " now passes";
    }
  }

 private:
  const std::set<std::string>& known_;
  std::set<std::string> seen_;
};

TEST(WptUrlTestData, EveryAbsoluteEntryParsesAsListed) {
  const nlohmann::json data = load_data("urltestdata.json");
  int checked = 0;
  DifferenceCheck differences(known_idna_differences_url);
  for (const nlohmann::json& entry : data) {
    if (!entry.is_object() || !entry["base"].is_null()) continue;
    ++checked;
    const std::string input = entry["input"].get<std::string>();
    const bool must_fail = entry.value("failure", false);
    const auto url = parse_exact_copy(input);
    std::string problem;
    if (must_fail && url) {
      problem = "parsed as '" + url->href() + "', want failure";
    } else if (!must_fail && !url) {
      problem = "failed (" + url.error().message() + "), want '" +
                entry["href"].get<std::string>() + "'";
    } else if (url) {
      problem = mismatches(*url, entry);
    }
    differences.report(input, problem);
  }
  EXPECT_GT(checked, 500);
  differences.expect_every_known_difference_seen();
}

// As the data's own harness uses it: the input is the host of
// "https://" + input + "/x".
TEST(WptToAscii, EveryHostConvertsAsListed) {
  const nlohmann::json data = load_data("toascii.json");
  int checked = 0;
  DifferenceCheck differences(known_idna_differences_toascii);
  for (const nlohmann::json& entry : data) {
    if (!entry.is_object()) continue;
    ++checked;
    const std::string input = entry["input"].get<std::string>();
    const auto url = parse_exact_copy("https://" + input + "/x");
    std::string problem;
    if (entry["output"].is_null()) {
      if (url) problem = "gave host '" + url->host() + "', want failure";
    } else {
      const std::string want = entry["output"].get<std::string>();
      if (!url) {
        problem = "failed (" + url.error().message() + "), want '" + want + "'";
      } else if (url->host() != want || url->hostname() != want || url->pathname() != "/x" ||
                 url->href() != "https://" + want + "/x") {
        problem = "gave '" + url->href() + "', want host '" + want + "'";
      }
    }
    differences.report(input, problem);
  }
  EXPECT_GT(checked, 80);
  differences.expect_every_known_difference_seen();
}

}  // namespace
}  // namespace orvex::url
