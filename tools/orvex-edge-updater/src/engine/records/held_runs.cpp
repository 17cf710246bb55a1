/*
 * Keeps one number as text in the state store, raised by one for each held run and read back for
 * the metrics.
 */
#include "engine/records/held_runs.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "files/file_lock.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view HELD_RUNS_FILE = "held-runs";
// Held while the count is read, added to and replaced.
constexpr std::string_view HELD_RUNS_LOCK = ".held-runs.lock";

// "7\n" gives 7, while absent or empty text, "7x" or a number too big for 64 bits gives 0, so a
// damaged count starts anew instead of failing.
std::uint64_t parse_count(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::uint64_t count = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, count);
  if (error != std::errc() || (stop != end && *stop != '\n')) return 0;
  return count;
}

}  // namespace

Expected<std::uint64_t> add_held_run(const StateStore& store) {
  if (auto ready = store.prepare(); !ready) return std::move(ready).error();
  // Held until the function returns, so two processes cannot both read 7 and both write 8.
  auto lock = files::FileLock::acquire(store.path_of(HELD_RUNS_LOCK));
  if (!lock) return std::move(lock).error().with_context("lock " + store.path_of(HELD_RUNS_LOCK).string());
  auto text = store.read(HELD_RUNS_FILE);
  // A failed read is not taken as zero here, since that would overwrite the kept count with 1.
  if (!text) return std::move(text).error();
  const std::uint64_t count = parse_count(*text) + 1;
  if (auto written = store.write(HELD_RUNS_FILE, std::to_string(count) + "\n"); !written) {
    return std::move(written).error();
  }
  return count;
}

std::uint64_t read_held_runs(const StateStore& store) {
  auto text = store.read(HELD_RUNS_FILE);
  return text ? parse_count(*text) : 0;
}

}  // namespace orvex::engine
