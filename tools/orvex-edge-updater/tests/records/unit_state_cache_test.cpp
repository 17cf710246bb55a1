// The unit state cache against a scripted source: read once, then kept
// fresh by the source's news; read again after a connection is lost or
// systemd may have changed everything; the fallback without a connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/records/unit_state_cache.hpp"

namespace orvex::engine {
namespace {

using namespace std::chrono_literals;

const UnitState RUNNING{"active", "running", 100, 0};
const UnitState STOPPED{"inactive", "dead", 0, 0};
const UnitState RESTARTED{"active", "running", 200, 1};
// What the fallback (systemctl show in the program) answers, to tell it apart.
const UnitState FROM_FALLBACK{"active", "running", 999, 9};

// A scripted bus: units' states, news to deliver, a connection that can be
// refused or lost. The cache's thread and the test share it.
class FakeSource final : public UnitStateSource {
 public:
  struct Script {
    std::mutex mutex;
    std::condition_variable woken;
    std::map<std::string, UnitState, std::less<>> states;
    bool reachable = true;
    bool lost = false;
    bool reads_fail = false;
    bool wake_pending = false;
    UnitNews news;
    int connects = 0;
    std::vector<std::string> watched;
    std::map<std::string, int, std::less<>> reads;
  };
  explicit FakeSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Expected<void> connect(std::span<const std::string> watched) override {
    const std::lock_guard lock(script_->mutex);
    ++script_->connects;
    script_->watched.assign(watched.begin(), watched.end());
    if (!script_->reachable) return Error("No such file or directory").with_context("connect to the system bus");
    script_->lost = false;
    return {};
  }
  Expected<std::optional<UnitState>> read(std::string_view unit) override {
    const std::lock_guard lock(script_->mutex);
    ++script_->reads[std::string(unit)];
    if (script_->lost || script_->reads_fail) return Error("no answer");
    const auto found = script_->states.find(unit);
    if (found == script_->states.end()) return std::optional<UnitState>();
    return std::optional<UnitState>(found->second);
  }
  Expected<UnitNews> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(script_->mutex);
    script_->woken.wait_for(lock, timeout, [this] {
      return script_->wake_pending || script_->lost || script_->news.everything || !script_->news.changed.empty();
    });
    script_->wake_pending = false;
    if (script_->lost) return Error("the system bus closed the connection");
    return std::exchange(script_->news, {});
  }
  void wake() override {
    const std::lock_guard lock(script_->mutex);
    script_->wake_pending = true;
    script_->woken.notify_all();
  }

 private:
  std::shared_ptr<Script> script_;
};

struct CacheFixture : ::testing::Test {
  std::shared_ptr<FakeSource::Script> script = std::make_shared<FakeSource::Script>();
  std::vector<std::string> fallback_asked;
  std::vector<std::string> warnings;
  std::mutex record_mutex;
  std::unique_ptr<UnitStateCache> cache;

  void start() {
    cache = std::make_unique<UnitStateCache>(
        std::make_unique<FakeSource>(script), std::vector<std::string>{"a.service", "b.service"},
        [this](std::string_view unit) -> std::optional<UnitState> {
          const std::lock_guard lock(record_mutex);
          fallback_asked.emplace_back(unit);
          return FROM_FALLBACK;
        },
        [this](const std::string& warning) {
          const std::lock_guard lock(record_mutex);
          warnings.push_back(warning);
        },
        UnitStateCacheTiming{.read_bound = 5s, .reconnect_every = 5ms, .retry_read_after = 5ms});
  }
  // Changes what systemd says; with `signal`, tells the cache so.
  void set(const std::string& unit, const UnitState& state, bool signal = true) {
    const std::lock_guard lock(script->mutex);
    script->states[unit] = state;
    if (signal) script->news.changed.push_back(unit);
    script->woken.notify_all();
  }
  template <typename Change>
  void script_change(Change change) {
    const std::lock_guard lock(script->mutex);
    change(*script);
    script->woken.notify_all();
  }
  int reads(const std::string& unit) {
    const std::lock_guard lock(script->mutex);
    return script->reads[unit];
  }
  // Asks until the answer is `expected` (the cache learns on its own thread).
  bool eventually(const std::string& unit, const std::optional<UnitState>& expected) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (cache->query(unit) == expected) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::vector<std::string> told() {
    const std::lock_guard lock(record_mutex);
    return warnings;
  }
  std::vector<std::string> asked_fallback() {
    const std::lock_guard lock(record_mutex);
    return fallback_asked;
  }
};

TEST_F(CacheFixture, ReadsEachUnitOnceThenFollowsItsSignals) {
  set("a.service", RUNNING, false);
  set("b.service", STOPPED, false);
  start();
  ASSERT_TRUE(eventually("a.service", RUNNING));
  EXPECT_EQ(cache->query("b.service"), STOPPED);
  for (int i = 0; i < 100; ++i) (void)cache->query("a.service");
  EXPECT_EQ(reads("a.service"), 1);
  EXPECT_EQ(reads("b.service"), 1);
  EXPECT_EQ(script->watched, (std::vector<std::string>{"a.service", "b.service"}));

  // Stopped and started outside the updater: each signal brings a new read.
  set("a.service", STOPPED);
  EXPECT_TRUE(eventually("a.service", STOPPED));
  set("a.service", RESTARTED);
  EXPECT_TRUE(eventually("a.service", RESTARTED));
  EXPECT_EQ(reads("b.service"), 1);

  // A change without a signal is not seen until systemd says anything may
  // have changed (a reload or restart of systemd).
  set("b.service", RUNNING, false);
  EXPECT_EQ(cache->query("b.service"), STOPPED);
  script_change([](FakeSource::Script& s) { s.news.everything = true; });
  EXPECT_TRUE(eventually("b.service", RUNNING));
  EXPECT_TRUE(asked_fallback().empty());
  EXPECT_TRUE(told().empty());
}

TEST_F(CacheFixture, ALostConnectionMeansTheFallbackUntilReconnectedThenEveryUnitReadAgain) {
  set("a.service", RUNNING, false);
  set("b.service", RUNNING, false);
  start();
  ASSERT_TRUE(eventually("a.service", RUNNING));

  // The bus goes away while the unit changes: nothing can tell the cache.
  script_change([](FakeSource::Script& s) {
    s.lost = true;
    s.reachable = false;
    s.states["a.service"] = STOPPED;
  });
  EXPECT_TRUE(eventually("a.service", FROM_FALLBACK));
  script_change([](FakeSource::Script& s) { s.reachable = true; });
  EXPECT_TRUE(eventually("a.service", STOPPED));
  EXPECT_TRUE(eventually("b.service", RUNNING));
  EXPECT_GE(reads("b.service"), 2);
  // One line for the loss, none for each failed try to reconnect.
  EXPECT_EQ(told(), std::vector<std::string>{"unit states are read with systemctl show until the system bus is "
                                             "back: the system bus closed the connection"});
}

TEST_F(CacheFixture, NoBusAtAllMeansTheFallbackWithOneWarning) {
  script->reachable = false;
  start();
  EXPECT_EQ(cache->query("a.service"), FROM_FALLBACK);
  // Tried again and again, told once.
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    {
      const std::lock_guard lock(script->mutex);
      if (script->connects >= 5) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cache->query("b.service"), FROM_FALLBACK);
  EXPECT_EQ(told(), std::vector<std::string>{
                        "unit states are read with systemctl show: connect to the system bus: No such file or directory"});
  EXPECT_EQ(reads("a.service"), 0);
}

TEST_F(CacheFixture, AMissingUnitIsNothingAndAnUnwatchedOneAsksTheFallback) {
  set("a.service", RUNNING, false);  // b.service: systemd has no such unit
  start();
  ASSERT_TRUE(eventually("a.service", RUNNING));
  EXPECT_EQ(cache->query("b.service"), std::nullopt);
  EXPECT_EQ(cache->query("other.service"), FROM_FALLBACK);
  EXPECT_EQ(asked_fallback(), std::vector<std::string>{"other.service"});
  // Installed later, with systemd reloaded: read again.
  set("b.service", RUNNING, false);
  script_change([](FakeSource::Script& s) { s.news.everything = true; });
  EXPECT_TRUE(eventually("b.service", RUNNING));
}

TEST_F(CacheFixture, AFailedReadIsAnsweredByTheFallbackAndTriedAgain) {
  set("a.service", RUNNING, false);
  script->reads_fail = true;
  start();
  EXPECT_EQ(cache->query("a.service"), FROM_FALLBACK);
  script_change([](FakeSource::Script& s) { s.reads_fail = false; });
  EXPECT_TRUE(eventually("a.service", RUNNING));
  EXPECT_TRUE(told().empty());
}

TEST(DirectUnitQuery, ConnectsOnceWithoutWatchingAndFallsBackFromTheFirstFailureOn) {
  enum class Bus { answers, unreachable, reads_fail };
  for (const Bus bus : {Bus::answers, Bus::unreachable, Bus::reads_fail}) {
    SCOPED_TRACE(static_cast<int>(bus));
    auto script = std::make_shared<FakeSource::Script>();
    script->reachable = bus != Bus::unreachable;
    script->reads_fail = bus == Bus::reads_fail;
    script->states["a.service"] = RUNNING;
    script->watched = {"unset"};
    std::vector<std::string> warnings;
    const UnitQuery query = direct_unit_query(
        std::make_shared<FakeSource>(script), [](std::string_view) { return std::optional(FROM_FALLBACK); },
        [&warnings](const std::string& warning) { warnings.push_back(warning); });
    const bool answers = bus == Bus::answers;
    EXPECT_EQ(query("a.service"), answers ? RUNNING : FROM_FALLBACK);
    EXPECT_EQ(query("b.service"), answers ? std::nullopt : std::optional(FROM_FALLBACK));
    EXPECT_EQ(script->connects, 1);
    EXPECT_TRUE(script->watched.empty());
    EXPECT_EQ(warnings.size(), answers ? 0u : 1u);
    // After a failed read, nothing more is asked of the bus.
    EXPECT_EQ(script->reads["b.service"], answers ? 1 : 0);
  }
}

}  // namespace
}  // namespace orvex::engine
