#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "engine/records/status.hpp"
#include "engine/unit_health.hpp"

namespace orvex::engine {

// What a source of unit states reports between two waits: the units that
// changed, or that any of them may have.
struct UnitNews {
  std::vector<std::string> changed;
  bool everything = false;
};

// Where the cache learns unit states: systemd over D-Bus in the program,
// a scripted fake in tests. Used from the cache's thread only, but for
// wake(), which any thread may call.
class UnitStateSource {
 public:
  virtual ~UnitStateSource() = default;
  // Connects (again), told of every later change of `watched`; an error
  // when there is nothing to connect to.
  [[nodiscard]] virtual Expected<void> connect(std::span<const std::string> watched) = 0;
  // The unit's state now; nothing for a unit systemd does not have.
  [[nodiscard]] virtual Expected<std::optional<UnitState>> read(std::string_view unit) = 0;
  // Waits up to `timeout`, or until wake(), for news; an error once the
  // connection is lost.
  [[nodiscard]] virtual Expected<UnitNews> wait(std::chrono::milliseconds timeout) = 0;
  virtual void wake() = 0;
};

// systemd on the system bus at `address` (platform::SystemdBus).
[[nodiscard]] std::unique_ptr<UnitStateSource> systemd_bus_source(std::string address);

struct UnitStateCacheTiming {
  // How long a caller waits for a unit to be read before asking `fallback`.
  std::chrono::milliseconds read_bound{10'000};
  // How often a lost or missing connection is tried again.
  std::chrono::milliseconds reconnect_every{5'000};
  // How soon a unit that could not be read is tried again.
  std::chrono::milliseconds retry_read_after{1'000};
};

// The states of a few units (the catalogue's), read once and then kept
// fresh by the source's news, so a status call reads memory. A unit the
// news says changed, or all of them when the source says anything may have
// or the connection is lost, is read again before it is answered. Without a
// connection, and for any other unit, `fallback` answers (systemctl show).
// `warn` is told, once each time, that the connection could not be made or
// was lost. Its own thread connects, reads and waits for news.
class UnitStateCache {
 public:
  UnitStateCache(std::unique_ptr<UnitStateSource> source, std::vector<std::string> units, UnitQuery fallback,
                 std::function<void(const std::string&)> warn, UnitStateCacheTiming timing = {});
  ~UnitStateCache();
  UnitStateCache(const UnitStateCache&) = delete;
  UnitStateCache& operator=(const UnitStateCache&) = delete;

  // Safe from any thread.
  [[nodiscard]] std::optional<UnitState> query(std::string_view unit);

 private:
  struct Entry {
    std::string unit;
    std::optional<UnitState> state;
    bool fresh = false;
    // Counts the reads that failed, so a waiting caller sees its turn end.
    std::uint64_t failed_reads = 0;
  };

  void run();
  // Reads every stale unit; true when all could be read.
  bool read_stale();
  void mark_stale(const UnitNews& news);
  void lose_connection();

  const std::unique_ptr<UnitStateSource> source_;
  const UnitQuery fallback_;
  const std::function<void(const std::string&)> warn_;
  const UnitStateCacheTiming timing_;
  const std::vector<std::string> units_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  // The first connection was tried: until then a caller waits for it.
  bool tried_ = false;
  bool connected_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// For a single status (`--status`): connects once without watching and
// reads each unit asked for; from the first failure on (no bus, a read that
// fails) `fallback` answers, and `warn` is told once why.
[[nodiscard]] UnitQuery direct_unit_query(std::shared_ptr<UnitStateSource> source, UnitQuery fallback,
                                          std::function<void(const std::string&)> warn);

}  // namespace orvex::engine
