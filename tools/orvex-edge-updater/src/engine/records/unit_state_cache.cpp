/*
 * Answers unit state queries from memory while one background thread keeps that memory current.
 * The thread connects the source, reads the entries that are not fresh, waits for news and marks
 * the entries it names stale, then starts over; query() waits on changed_ until its entry is fresh
 * or turns to the fallback. mutex_ guards the flags and the changing parts of the entries, and is
 * released around calls into the source. direct_unit_query is a threadless alternative for a
 * single pass.
 */
#include "engine/records/unit_state_cache.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace orvex::engine {

namespace {

// With every unit read, the thread only waits for news; a wait that ends
// without any just starts the next one.
constexpr std::chrono::minutes QUIET_WAIT{1};

}  // namespace

UnitStateCache::UnitStateCache(std::unique_ptr<UnitStateSource> source, std::vector<std::string> units,
                               UnitQuery fallback, std::function<void(const std::string&)> warn,
                               UnitStateCacheTiming timing)
    : source_(std::move(source)),
      fallback_(std::move(fallback)),
      warn_(std::move(warn)),
      timing_(timing),
      units_(std::move(units)) {
  entries_.resize(units_.size());
  for (std::size_t i = 0; i < units_.size(); ++i) entries_[i].unit = units_[i];
  // Started last, since run() uses the entries and the other members at once.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    // No thread: never connected, so every query is the fallback's.
    tried_ = true;
    if (warn_) warn_("unit states are read with systemctl show: no thread for the system bus: " +
                     std::string(error.what()));
  }
}

UnitStateCache::~UnitStateCache() {
  {
    // The flag is set before both wake-ups: notify_all ends the pause between connection attempts
    // and wake() ends a wait in the source, and run() must then find stopping_ set or join() would
    // wait on.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  source_->wake();
  if (thread_.joinable()) thread_.join();
}

std::optional<UnitState> UnitStateCache::query(std::string_view unit) {
  // Searched without the lock: after the constructor the vector is not resized and the unit names
  // do not change.
  const auto found = std::ranges::find(entries_, unit, &Entry::unit);
  if (found != entries_.end()) {
    std::unique_lock lock(mutex_);
    const Entry& entry = *found;
    // Compared with its value at entry, not with 0: if 3 reads had failed earlier, only a fourth
    // ends this wait.
    const std::uint64_t failed_before = entry.failed_reads;
    const auto deadline = std::chrono::steady_clock::now() + timing_.read_bound;
    // Until the first connection was tried, and while the thread reads a
    // stale unit; a failed read ends the wait.
    changed_.wait_until(lock, deadline,
                        [&] {
                          return tried_ && (!connected_ || entry.fresh || entry.failed_reads != failed_before);
                        });
    // Checked again because the wait may have timed out. A fresh entry can hold no state, for a
    // unit systemd does not have; that is the answer too, and the fallback is not asked.
    if (connected_ && entry.fresh) return entry.state;
  }
  return fallback_ ? fallback_(unit) : std::nullopt;
}

void UnitStateCache::run() {
  bool told = false;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!connected_) {
      lock.unlock();
      auto connected = source_->connect(units_);
      lock.lock();
      if (stopping_) break;
      tried_ = true;
      // The lock is still held, so a woken query cannot look before connected_ is set below or the
      // pause after a failure begins.
      changed_.notify_all();
      if (!connected) {
        if (!told && warn_) warn_("unit states are read with systemctl show: " + connected.error().one_line());
        told = true;
        changed_.wait_for(lock, timing_.reconnect_every, [this] { return stopping_; });
        continue;
      }
      told = false;
      connected_ = true;
      for (Entry& entry : entries_) entry.fresh = false;
    }
    lock.unlock();
    const bool all_read = read_stale();
    // A failed read leaves its entry stale, so the shorter wait brings the next attempt soon,
    // after 1 second by default instead of 1 minute.
    auto news = source_->wait(all_read ? std::chrono::milliseconds(QUIET_WAIT) : timing_.retry_read_after);
    lock.lock();
    if (!news) {
      lose_connection();
      if (warn_) warn_("unit states are read with systemctl show until the system bus is back: " +
                       news.error().one_line());
      // Keeps a failed reconnect, tried at once on the next pass, from warning again about the
      // same outage.
      told = true;
      continue;
    }
    mark_stale(*news);
  }
}

bool UnitStateCache::read_stale() {
  std::vector<std::size_t> stale;
  {
    // Only the indices are gathered under the lock; the reads run without it, so a slow one does
    // not block queries for units already fresh.
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].fresh) stale.push_back(i);
    }
  }
  bool all_read = true;
  for (const std::size_t i : stale) {
    auto state = source_->read(entries_[i].unit);
    {
      const std::lock_guard lock(mutex_);
      if (state) {
        entries_[i].state = std::move(*state);
        entries_[i].fresh = true;
      } else {
        ++entries_[i].failed_reads;
        all_read = false;
      }
    }
    changed_.notify_all();
  }
  return all_read;
}

// The caller holds mutex_. The old state stays in the entry, but query() does not return it while
// fresh is false.
void UnitStateCache::mark_stale(const UnitNews& news) {
  for (Entry& entry : entries_) {
    if (news.everything || std::ranges::find(news.changed, entry.unit) != news.changed.end()) entry.fresh = false;
  }
}

void UnitStateCache::lose_connection() {
  connected_ = false;
  for (Entry& entry : entries_) entry.fresh = false;
  changed_.notify_all();
}

UnitQuery direct_unit_query(std::shared_ptr<UnitStateSource> source, UnitQuery fallback,
                            std::function<void(const std::string&)> warn) {
  // Held by shared_ptr because a std::function can be copied: all copies then share one connection
  // and one verdict. Nothing locks it, so calls must not overlap. An empty `connected` means not
  // tried yet.
  struct Direct {
    std::shared_ptr<UnitStateSource> source;
    UnitQuery fallback;
    std::function<void(const std::string&)> warn;
    std::optional<bool> connected;
  };
  auto direct = std::make_shared<Direct>(Direct{std::move(source), std::move(fallback), std::move(warn), {}});
  // The first failure (no bus, or no systemd on it) is told, and the rest
  // of this status goes to the fallback.
  const auto give_up = [direct](const Error& why) {
    direct->connected = false;
    if (direct->warn) direct->warn("unit states are read with systemctl show: " + why.one_line());
  };
  return [direct, give_up](std::string_view unit) -> std::optional<UnitState> {
    if (!direct->connected) {
      auto connected = direct->source->connect({});
      // Set before the result is looked at, since give_up() turns it back to false.
      direct->connected = true;
      if (!connected) give_up(connected.error());
    }
    if (*direct->connected) {
      auto state = direct->source->read(unit);
      if (state) return std::move(*state);
      give_up(state.error());
    }
    return direct->fallback ? direct->fallback(unit) : std::nullopt;
  };
}

}  // namespace orvex::engine
