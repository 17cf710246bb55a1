// The table of connections: the cap, who makes room for a new connection,
// and how the cap fits the process's descriptor limit.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http2/connection_table.hpp"
#include "http2/serve_http2.hpp"

namespace orvex::http2 {
namespace {

TEST(ConnectionTable, AtTheCapTheLongestIdleConnectionIsAskedToEnd) {
  auto table = ConnectionTable::create(3);
  std::vector<int> ended(3, 0);
  std::vector<std::unique_ptr<ConnectionTable::Place>> places;
  for (int i = 0; i < 3; ++i) {
    places.push_back(table->admit());
    ASSERT_TRUE(places.back());
    places.back()->on_end([&ended, i] { ++ended[static_cast<std::size_t>(i)]; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a clear order of age
  }
  // The first is busy, so the second is the one idle the longest.
  places[0]->set_idle(false);
  auto fourth = table->admit();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(ended, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(table->size(), 3u);
  // Its place is gone already: leaving later changes nothing.
  places[1].reset();
  EXPECT_EQ(table->size(), 3u);
}

TEST(ConnectionTable, WhenEveryConnectionIsBusyNoneIsAdmitted) {
  auto table = ConnectionTable::create(2);
  auto a = table->admit();
  auto b = table->admit();
  a->set_idle(false);
  b->set_idle(false);
  EXPECT_FALSE(table->admit());
  b->set_idle(true);  // its last stream ended
  int ended = 0;
  b->on_end([&] { ++ended; });
  EXPECT_TRUE(table->admit());
  EXPECT_EQ(ended, 1);
}

TEST(ConnectionTable, LeavingFreesThePlace) {
  auto table = ConnectionTable::create(1);
  auto a = table->admit();
  a->set_idle(false);
  EXPECT_FALSE(table->admit());
  a.reset();
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(table->admit());
}

TEST(ConnectionTable, AConnectionAskedBeforeItSaidHowIsToldWhenItDoes) {
  auto table = ConnectionTable::create(1);
  auto a = table->admit();
  auto b = table->admit();  // a had no way to be told yet
  ASSERT_TRUE(b);
  int ended = 0;
  a->on_end([&] { ++ended; });
  EXPECT_EQ(ended, 1);
}

TEST(ConnectionCapacity, TheCapFitsBelowTheDescriptorLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t in_use;
    std::size_t capacity;
  };
  // Cap 256, reserve 64.
  const std::vector<Case> cases{
      {"plenty of descriptors", 524288, 10, 256},
      {"the reserve and the cap just fit", 330, 10, 256},
      {"a limit of 1024", 1024, 12, 256},
      {"the cap shrinks to keep the reserve", 300, 10, 226},
      {"a tight limit: the reserve gives way to half of what is free", 64, 12, 26},
      {"nothing free: still one", 8, 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection_capacity(256, 64, c.limit, c.in_use), c.capacity);
  }
}

}  // namespace
}  // namespace orvex::http2
