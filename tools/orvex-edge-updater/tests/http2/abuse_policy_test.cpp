// The session's own flood limits on their own: the verdict on each header
// field of a growing list, and the allowance of empty DATA frames over time.
#include <gtest/gtest.h>

#include <chrono>

#include "http2/abuse_policy.hpp"

namespace orvex::http2 {
namespace {

using namespace std::chrono_literals;
using HeaderField = AbusePolicy::HeaderField;

TEST(AbusePolicy, AHeaderListIsKeptRefusedOrEndsTheConnection) {
  struct Case {
    const char* name;
    std::size_t before, after;
    HeaderField verdict;
  };
  const std::vector<Case> cases{
      {"within the limit", 0, 50, HeaderField::keep},
      {"exactly the limit", 50, 100, HeaderField::keep},
      {"the field that passes the limit", 90, 120, HeaderField::reset_stream},
      {"one field far past the limit at once", 0, 390, HeaderField::reset_stream},
      {"later fields of a refused list", 120, 150, HeaderField::drop},
      {"up to four times the limit", 350, 400, HeaderField::drop},
      {"past four times the limit: a compression bomb", 350, 401, HeaderField::end_connection},
      {"one field past four times the limit", 0, 401, HeaderField::end_connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AbusePolicy::judge_header_field(c.before, c.after, 100), c.verdict);
  }
}

TEST(AbusePolicy, EmptyFramesComeInABurstThenAsFastAsTheyAreEarned) {
  AbusePolicy policy;
  const auto start = std::chrono::steady_clock::now();
  const auto allowed_at = [&](std::chrono::steady_clock::time_point now) {
    int n = 0;
    while (n < 100000 && policy.allow_empty_frame(now)) ++n;
    return n;
  };
  EXPECT_EQ(allowed_at(start), 1000);
  EXPECT_EQ(allowed_at(start), 0);
  EXPECT_EQ(allowed_at(start + 1s), 100);
  // The allowance refills up to the burst, no further.
  EXPECT_EQ(allowed_at(start + 1h), 1000);
}

}  // namespace
}  // namespace orvex::http2
