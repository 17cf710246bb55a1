// One connection's part of the request budget on its own, with a recording
// acknowledger in place of the HTTP/2 library: which bytes are acknowledged
// when, what is held and owed, and how owed bytes flow once room is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "http2/connection_budget.hpp"

namespace orvex::http2 {
namespace {

// Adds up the bytes per stream. A call with zero bytes still creates a map entry, so an empty map
// proves that no stream was acknowledged at all.
struct Recorder final : ConnectionBudget::Acknowledger {
  void acknowledge(StreamId stream, std::size_t bytes) override { streams[stream] += bytes; }
  void acknowledge_closed(std::size_t bytes) override { closed += bytes; }
  std::map<StreamId, std::size_t> streams;
  std::size_t closed = 0;
};

// Only the address serves, as an identity in the shared budget; the int is never read.
int other_;
const ReceiveBudget::Holder OTHER = &other_;  // another connection

TEST(ConnectionBudget, ArrivingBytesAreAcknowledgedAsFarAsTheyFit) {
  struct Case {
    const char* name;
    bool shared;                  // there is a budget at all
    std::size_t per_connection;
    std::size_t total;
    std::size_t taken_elsewhere;  // by another connection, before
    std::size_t other_stream;     // held by another stream of this connection, before
    std::size_t bytes;
    std::size_t acknowledged;
    std::size_t owed;
    std::size_t waiting;          // connections in line for the total afterwards
  };
  // In the row of the only holder, 1500 of 2000 are taken elsewhere, so 500 of the 800 bytes fit
  // and 300 are owed. With 200 more on another stream just 300 fit and 500 are owed. That
  // connection stays out of the line, as releasing its own other stream can make room.
  const std::vector<Case> cases{
      {"fits", true, 1000, 10000, 0, 0, 300, 300, 0, 0},
      {"exactly the connection's share", true, 1000, 10000, 0, 0, 1000, 1000, 0, 0},
      {"past the connection's share: owed, no line", true, 1000, 10000, 0, 0, 1500, 1000, 500, 0},
      {"past the share with another stream holding", true, 1000, 10000, 0, 600, 700, 400, 300, 0},
      {"past the total, the only holder: joins the line", true, 1000, 2000, 1500, 0, 800, 500, 300, 1},
      {"past the total, another stream holding: no line", true, 1000, 2000, 1500, 200, 800, 300, 500, 0},
      {"no budget: the library acknowledges, nothing is held", false, 0, 0, 0, 0, 5000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = c.shared ? std::make_shared<ReceiveBudget>(c.per_connection, c.total) : nullptr;
    // Other connections' holdings, one share at a time.
    for (std::size_t rest = c.taken_elsewhere; rest > 0;) {
      // The connection's holding is passed as 0 each time, so the per-connection limit applies to
      // each call alone: 1500 goes in as 1000 and then 500.
      const std::size_t n = std::min(rest, c.per_connection);
      // The false keeps this holder out of the line, so waiting() later counts the tested
      // connection alone.
      ASSERT_EQ(shared->take(OTHER, 0, n, false), n);
      rest -= n;
    }
    Recorder recorder;
    ConnectionBudget budget(shared, recorder, {});
    ConnectionBudget::Share other, share;
    // The other stream must come first, so that its bytes already use up part of the limits when
    // the tested stream's bytes arrive.
    budget.receive(3, other, c.other_stream);
    budget.receive(1, share, c.bytes);
    EXPECT_EQ(recorder.streams[1], c.acknowledged);
    EXPECT_EQ(share.held, c.acknowledged);
    EXPECT_EQ(share.owed, c.owed);
    EXPECT_EQ(budget.held(), c.acknowledged + other.held);
    if (shared) {
      EXPECT_EQ(shared->held(), c.taken_elsewhere + budget.held());
      EXPECT_EQ(shared->waiting(), c.waiting);
    }
  }
}

TEST(ConnectionBudget, AReleasedStreamAcknowledgesWhatItOwesAndGivesBackWhatItHeld) {
  struct Case {
    const char* name;
    bool closed;              // the stream has closed (else: it was answered)
    std::size_t to_stream;    // acknowledged on the stream
    std::size_t to_closed;    // acknowledged on the connection alone
  };
  // 1000 of the 1500 bytes are acknowledged on arrival and 500 on release. A closed stream has no
  // window left to open, so its 500 go to the connection alone.
  const std::vector<Case> cases{
      {"answered", false, 1000 + 500, 0},
      {"closed", true, 1000, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<ReceiveBudget>(1000, 10000);
    Recorder recorder;
    ConnectionBudget budget(shared, recorder, {});
    ConnectionBudget::Share share;
    budget.receive(1, share, 1500);
    ASSERT_EQ(share.owed, 500u);
    if (c.closed) {
      budget.release_closed(1, share);
    } else {
      // The result is what the stream held, 1000, without the 500 it owed.
      EXPECT_EQ(budget.release(1, share), 1000u);
    }
    EXPECT_EQ(recorder.streams[1], c.to_stream);
    EXPECT_EQ(recorder.closed, c.to_closed);
    EXPECT_EQ(share.held + share.owed, 0u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(shared->held(), 0u);
  }
}

TEST(ConnectionBudget, BytesNobodyKeepsAreAcknowledgedAtOnce) {
  auto shared = std::make_shared<ReceiveBudget>(1000, 1000);
  Recorder recorder;
  ConnectionBudget budget(shared, recorder, {});
  // 4000 bytes are acknowledged although the limits are 1000: discarded bytes are not charged to
  // the budget.
  budget.discard(5, 4000);
  EXPECT_EQ(recorder.streams[5], 4000u);
  EXPECT_EQ(budget.held(), 0u);

  // Without a budget the library acknowledges by itself, so even discarded bytes must not be
  // reported here.
  Recorder unlimited;
  ConnectionBudget without(nullptr, unlimited, {});
  without.discard(5, 4000);
  EXPECT_TRUE(unlimited.streams.empty());
}

TEST(ConnectionBudget, OwedBytesFlowOnceAnotherStreamOfTheConnectionIsReleased) {
  auto shared = std::make_shared<ReceiveBudget>(1000, 10000);
  Recorder recorder;
  ConnectionBudget budget(shared, recorder, {});
  ConnectionBudget::Share first, second;
  // Uses up the connection's whole share, so the 400 bytes of the second stream are owed in full.
  budget.receive(1, first, 1000);
  budget.receive(3, second, 400);
  EXPECT_EQ(second.owed, 400u);
  // Only the streams still kept are visited.
  const auto kept = [&](auto acknowledge_owed) { acknowledge_owed(3, second); };
  // Nothing has been released yet, so this attempt must leave the debt as it is.
  budget.retry(kept);
  EXPECT_EQ(recorder.streams[3], 0u);
  budget.release(1, first);
  // The caller's function hands each kept stream to the callback it receives, which settles as
  // much of the debt as now fits.
  budget.retry(kept);
  EXPECT_EQ(recorder.streams[3], 400u);
  EXPECT_EQ(second.held, 400u);
  EXPECT_EQ(budget.held(), 400u);
}

TEST(ConnectionBudget, AConnectionInLineIsWokenWhenBytesComeBackAndLeavesTheLineWhenGone) {
  auto shared = std::make_shared<ReceiveBudget>(1000, 1000);
  Recorder ra, rb, rc;
  int turns = 0;
  ConnectionBudget::Share sa, sb, sc;
  ConnectionBudget a(shared, ra, {});
  a.receive(1, sa, 1000);
  {
    // The callback only counts the wake-ups. It acknowledges nothing, so the test has to call
    // retry itself, as the woken connection would.
    ConnectionBudget b(shared, rb, [&] { ++turns; });
    b.receive(1, sb, 500);
    EXPECT_EQ(rb.streams[1], 0u);
    EXPECT_EQ(shared->waiting(), 1u);
    // The wake-up comes inside this call, before release returns, which is why the count can be
    // checked on the next line.
    a.release(1, sa);
    EXPECT_EQ(turns, 1);
    b.retry([&](auto acknowledge_owed) { acknowledge_owed(1, sb); });
    EXPECT_EQ(rb.streams[1], 500u);
    EXPECT_EQ(shared->waiting(), 0u);
    // The emptied share is used again. With 500 bytes held by each of the two connections the
    // total is full, so the third has to wait in line.
    a.receive(3, sa, 500);
    EXPECT_EQ(shared->held(), 1000u);
    {
      // The inner scope ends this connection while it still waits; its destructor has to take it
      // out of the line.
      ConnectionBudget c(shared, rc, {});
      c.receive(1, sc, 100);
      EXPECT_EQ(shared->waiting(), 1u);
    }
    EXPECT_EQ(shared->waiting(), 0u);
  }
  // What a gone connection held is back.
  EXPECT_EQ(shared->held(), 500u);
}

}  // namespace
}  // namespace orvex::http2
