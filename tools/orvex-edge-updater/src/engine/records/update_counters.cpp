/*
 * Adds up update results per binary, either in a JSON file that outlives the process or in totals
 * held in memory. Both ways go through add(), and one table of fields drives both writing and
 * parsing, so the two agree on names. The kept file is changed by a read, add and replace under a
 * file lock; the process totals have a mutex of their own.
 */
#include "engine/records/update_counters.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"
#include "files/file_lock.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view COUNTERS_FILE = "counters.json";
// Held while the counters file is read, added to and replaced.
constexpr std::string_view COUNTERS_LOCK = ".counters.lock";

struct Field {
  std::string_view name;
  std::uint64_t BinaryCounters::*value;
};

// Order matters: the first ALWAYS_WRITTEN entries are written even at 0, so a new field that may
// be left out belongs after them.
constexpr std::array<Field, 7> FIELDS{{
    {"succeeded", &BinaryCounters::succeeded},
    {"failed", &BinaryCounters::failed},
    {"rolled_back", &BinaryCounters::rolled_back},
    {"rollbacks", &BinaryCounters::rollbacks},
    {"download_bytes", &BinaryCounters::download_bytes},
    {"patch_fetches", &BinaryCounters::patch_fetches},
    {"full_fetches", &BinaryCounters::full_fetches},
}};
// Fields written only when above 0, so records of runs that never report
// fetches stay as they were.
constexpr std::size_t ALWAYS_WRITTEN = 5;

// A "rolled back" update counts twice, as a result and as a build put back. With 1000 bytes and
// fetched_patch false it adds 1 to rolled_back, rollbacks and full_fetches, and 1000 to
// download_bytes.
void add(BinaryCounters& counters, const CountedUpdate& update) {
  if (update.result == "succeeded") ++counters.succeeded;
  if (update.result == "failed") ++counters.failed;
  if (update.result == "rolled back") {
    ++counters.rolled_back;
    ++counters.rollbacks;
  }
  counters.download_bytes += update.download_bytes;
  if (update.fetched_patch) ++(*update.fetched_patch ? counters.patch_fetches : counters.full_fetches);
}

std::mutex process_mutex;
Counters process_totals;

}  // namespace

std::string counters_text(const Counters& counters) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [binary, values] : counters) {
    nlohmann::json entry = nlohmann::json::object();
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (i < ALWAYS_WRITTEN || values.*FIELDS[i].value > 0) entry[std::string(FIELDS[i].name)] = values.*FIELDS[i].value;
    }
    json[binary] = std::move(entry);
  }
  // Written on one line; the replace handler substitutes invalid UTF-8, where the default handler
  // would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Counters parse_counters(std::string_view text) {
  Counters counters;
  // No exceptions: a malformed file gives a discarded value.
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return counters;
  for (const auto& [binary, entry] : json.items()) {
    if (catalogue::find_catalogue_entry(binary) == nullptr || !entry.is_object()) continue;
    BinaryCounters values;
    for (const Field& field : FIELDS) {
      const auto found = entry.find(std::string(field.name));
      // The parser gives whole numbers from 0 up as unsigned, so -1, 1.5 or "7" fail this test and
      // the counter stays 0.
      if (found != entry.end() && found->is_number_unsigned()) values.*field.value = found->get<std::uint64_t>();
    }
    counters[binary] = values;
  }
  return counters;
}

std::string_view counters_file_name() { return COUNTERS_FILE; }

Counters read_kept_counters(const StateStore& store) {
  auto text = store.read(COUNTERS_FILE);
  if (!text || !*text) return {};
  return parse_counters(**text);
}

Expected<Counters> add_to_kept_counters(const StateStore& store, std::string_view binary,
                                        const CountedUpdate& update) {
  // Held until the function returns. Without it two runs could both read 4 and both write 5,
  // losing an update.
  auto lock = files::FileLock::acquire(store.path_of(COUNTERS_LOCK));
  if (!lock) return std::move(lock).error().with_context("lock " + store.path_of(COUNTERS_LOCK).string());
  auto text = store.read(COUNTERS_FILE);
  // An unreadable file ends the call instead of counting as empty, which would overwrite its
  // totals; text that does not parse does start from zero.
  if (!text) return std::move(text).error();
  Counters counters = *text ? parse_counters(**text) : Counters{};
  add(counters[std::string(binary)], update);
  if (auto written = store.write(COUNTERS_FILE, counters_text(counters)); !written) return std::move(written).error();
  return counters;
}

Counters add_to_process_counters(std::string_view binary, const CountedUpdate& update) {
  const std::lock_guard lock(process_mutex);
  add(process_totals[std::string(binary)], update);
  return process_totals;
}

Counters process_counters() {
  // Returns a copy made under the mutex, so the caller can use it while other threads add.
  const std::lock_guard lock(process_mutex);
  return process_totals;
}

}  // namespace orvex::engine
