/*
 * Pins how an error is worded as contexts are stacked on it, and how a result that holds either a
 * value or such an error behaves. Each with_context call puts a new outermost message in front and
 * the former message becomes the first cause, so one_line() and report() read from the newest
 * context inwards to the root. Strings are compared exactly, so a change of layout fails here.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include "common/expected.hpp"

namespace orvex {
namespace {

TEST(Error, ContextWrapsOutermostFirst) {
  const Error e = Error("No space left on device").with_context("write staging /bin/x.tmp.1").with_context("update x");
  EXPECT_EQ(e.message(), "update x");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "write staging /bin/x.tmp.1");
  EXPECT_EQ(e.one_line(), "update x: write staging /bin/x.tmp.1: No space left on device");
}

TEST(Error, ReportLayout) {
  struct Case {
    Error error;
    const char* report;
  };
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("invalid socket address syntax").with_context("ADDR must be valid"),
       "Error: ADDR must be valid\n\nCaused by:\n    invalid socket address syntax\n"},
      {Error("line one\nline two").with_context("outer"),
       "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {Error("c").with_context("b").with_context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {Error("deep\nmore").with_context("b").with_context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: deep\n       more\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.error.one_line();
}

TEST(Error, NumberedCausesStayAlignedPastTen) {
  Error e("c11");
  // Wraps from c10 down to c0, so c0 is the message and c1 to c11 are causes 0 to 10. Index 10 has
  // one digit more and one space less before it, which keeps the texts in one column.
  for (int i = 10; i >= 0; --i) e = std::move(e).with_context("c" + std::to_string(i));
  const std::string report = e.report();
  EXPECT_NE(report.find("\n    9: c10\n   10: c11\n"), std::string::npos) << report;
}

TEST(Expected, HoldsValueOrError) {
  Expected<std::string> good = "value";
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "value");
  Expected<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Expected<void> done;
  EXPECT_TRUE(done);
  Expected<void> failed = Error("x");
  EXPECT_EQ(failed.error().one_line(), "x");
}

}  // namespace
}  // namespace orvex
