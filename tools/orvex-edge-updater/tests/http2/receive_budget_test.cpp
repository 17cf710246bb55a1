// The shared request budget on its own: per-connection and total limits,
// and the line in which refused sole holders wait their turn.
#include <gtest/gtest.h>

#include <algorithm>

#include "http2/receive_budget.hpp"

namespace orvex::http2 {
namespace {

int a_, b_, c_;
const ReceiveBudget::Holder A = &a_;
const ReceiveBudget::Holder B = &b_;
const ReceiveBudget::Holder C = &c_;

TEST(ReceiveBudget, TakesAsMuchAsFitsBothLimits) {
  struct Case {
    const char* name;
    std::size_t connection_held;
    std::size_t total_held;  // taken before by other holders
    std::size_t bytes;
    std::size_t granted;
  };
  const std::vector<Case> cases{
      {"fits both", 0, 0, 100, 100},
      {"exactly the connection's share", 900, 0, 100, 100},
      {"past the connection's share", 950, 0, 100, 50},
      {"the share already used up", 1000, 0, 100, 0},
      {"exactly the total", 0, 1900, 100, 100},
      {"past the total", 0, 1960, 100, 40},
      {"the total used up", 0, 2000, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBudget budget(1000, 2000);
    std::size_t rest = c.total_held;
    for (const auto other : {B, C}) {
      const std::size_t n = std::min<std::size_t>(rest, 1000);
      EXPECT_EQ(budget.take(other, 0, n, false), n);
      rest -= n;
    }
    EXPECT_EQ(budget.take(A, c.connection_held, c.bytes, false), c.granted);
    EXPECT_EQ(budget.held(), c.total_held + c.granted);
  }
}

TEST(ReceiveBudget, RefusedSoleHoldersWaitInLineAndNobodyJumpsIt) {
  ReceiveBudget budget(1000, 1000);
  int woken_b = 0, woken_c = 0;
  ASSERT_EQ(budget.take(A, 0, 1000, true), 1000u);
  EXPECT_EQ(budget.take(B, 0, 500, true, [&] { ++woken_b; }), 0u);
  EXPECT_EQ(budget.take(B, 0, 500, true, [&] { ++woken_b; }), 0u);  // in line once
  EXPECT_EQ(budget.take(C, 0, 500, true, [&] { ++woken_c; }), 0u);
  EXPECT_EQ(budget.take(A, 0, 500, false), 0u);  // not a sole holder: not in line
  EXPECT_EQ(budget.waiting(), 2u);

  budget.give_back(700);
  EXPECT_EQ(woken_b, 1);  // the first in line is told
  EXPECT_EQ(woken_c, 0);
  EXPECT_EQ(budget.take(C, 0, 500, true), 0u);      // not its turn, though it would fit
  EXPECT_EQ(budget.take(A, 300, 100, false), 0u);   // nor anyone else's
  EXPECT_EQ(budget.take(B, 0, 500, true), 500u);
  EXPECT_EQ(woken_c, 1);  // next in line
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_EQ(budget.take(C, 0, 500, true), 200u);  // what is left; its turn is over, it asks again later
  EXPECT_EQ(budget.waiting(), 1u);
  budget.withdraw(C);
  EXPECT_EQ(budget.waiting(), 0u);
  budget.give_back(100);
  EXPECT_EQ(budget.take(A, 300, 100, false), 100u);
}

TEST(ReceiveBudget, AHolderLeavingTheHeadOfTheLineLetsTheNextIn) {
  ReceiveBudget budget(1000, 1000);
  int woken_c = 0;
  ASSERT_EQ(budget.take(A, 0, 1000, true), 1000u);
  EXPECT_EQ(budget.take(B, 0, 10, true), 0u);
  EXPECT_EQ(budget.take(C, 0, 10, true, [&] { ++woken_c; }), 0u);
  budget.withdraw(B);
  EXPECT_EQ(woken_c, 1);
  budget.give_back(1000);
  EXPECT_EQ(budget.take(C, 0, 10, true), 10u);
  EXPECT_EQ(budget.held(), 10u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace orvex::http2
