/*
 * Runs one binary's update and writes down how it ended, without letting the bookkeeping change
 * the outcome. run_recorded_update wraps the caller's progress sink and download watcher, so that
 * the last message, the last phase, the fetched firmware and the byte count gather in its locals
 * while the update runs. Afterwards it only refreshes the metrics for a target that was left
 * alone, or else turns the outcome into a record and hands it to keep_update_records. The text and
 * parse functions are the two directions of that record's JSON form.
 */
#include "engine/records/recorded_update.hpp"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "engine/records/state_store.hpp"
#include "engine/records/update_records.hpp"

namespace orvex::engine {

namespace {

// The words a rollback puts into the error of the update it ends.
constexpr std::string_view ROLLED_BACK_MARK = "rolled back to the previous build";

// parse_last_update refuses a record with any other word, so a new result in last_update_of has to
// be added here too.
bool is_known_result(const std::string& result) {
  return result == "succeeded" || result == "failed" || result == "rolled back";
}

}  // namespace

std::string last_update_file_name(std::string_view binary) { return std::string(binary) + ".last-update.json"; }

std::string last_update_text(const LastUpdate& record) {
  nlohmann::json json{
      {"result", record.result}, {"message", record.message}, {"finished_unix", record.finished_unix}};
  // Both keys are written together, as the parser takes the fetched part only when it finds both.
  if (record.fetched) {
    json["fetched"] = record.fetched->kind();
    json["fetched_bytes"] = record.fetched->bytes;
  }
  // The replace handler writes invalid UTF-8, which a message may carry, as U+FFFD; the library's
  // default would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<LastUpdate> parse_last_update(std::string_view text) {
  // No exceptions: a malformed file gives a discarded value.
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto result = json.find("result");
  const auto message = json.find("message");
  const auto finished = json.find("finished_unix");
  if (result == json.end() || !result->is_string()) return std::nullopt;
  if (message == json.end() || !message->is_string()) return std::nullopt;
  if (finished == json.end() || !finished->is_number_integer()) return std::nullopt;
  LastUpdate record;
  record.result = result->get_ref<const std::string&>();
  record.message = message->get_ref<const std::string&>();
  // The parser stores non-negative integers as unsigned, so the limit is tested before the cast:
  // 9223372036854775808 would otherwise turn into a negative time.
  if (finished->is_number_unsigned()) {
    const auto value = finished->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    record.finished_unix = static_cast<std::int64_t>(value);
  } else {
    record.finished_unix = finished->get<std::int64_t>();
  }
  if (!is_known_result(record.result) || record.finished_unix < 0) return std::nullopt;
  // Optional; a malformed value is left out, the record stands.
  const auto fetched = json.find("fetched");
  const auto fetched_bytes = json.find("fetched_bytes");
  // Comparing with both words keeps an unknown kind from being read as "full", since only `patch`
  // is stored.
  if (fetched != json.end() && fetched_bytes != json.end() && fetched->is_string() &&
      fetched_bytes->is_number_unsigned() && (*fetched == "patch" || *fetched == "full")) {
    record.fetched = FetchedFirmware{.patch = *fetched == "patch", .bytes = fetched_bytes->get<std::uint64_t>()};
  }
  return record;
}

LastUpdate last_update_of(const Expected<void>& outcome, std::string_view last_progress_message,
                          std::int64_t finished_unix, const std::optional<FetchedFirmware>& fetched) {
  if (outcome) return {"succeeded", std::string(last_progress_message), finished_unix, fetched};
  std::string message = outcome.error().one_line();
  // A rollback is told from other failures by these words in the error text alone, so the mark
  // must stay equal to what the rollback writes there.
  const bool rolled_back = message.find(ROLLED_BACK_MARK) != std::string::npos;
  return {rolled_back ? "rolled back" : "failed", std::move(message), finished_unix, fetched};
}

Expected<void> keep_last_update(const StateStore& store, std::string_view binary, const LastUpdate& record) {
  if (auto prepared = store.prepare(); !prepared) return prepared;
  return store.write(last_update_file_name(binary), last_update_text(record));
}

Expected<void> records_usable(const UpdateSettings& settings) {
  // Asks usable and not prepare, so the question creates nothing on disk.
  return StateStore(settings.state_dir).usable();
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Expected<void> run_recorded_update(std::string_view binary, const UpdateSettings& settings,
                                   const ProgressSink& progress, const StateWarning& warn,
                                   const platform::DownloadProgress& download, const RecordedStep& update) {
  std::string last_message;
  std::string last_phase;
  std::optional<FetchedFirmware> fetched;
  const ProgressSink watched = [&progress, &last_message, &last_phase, &fetched](std::string_view line,
                                                                               ProgressEvent event) {
    last_message = event.message;
    // An event without a phase clears the last one: only the final event decides whether the
    // target counts as left alone.
    last_phase = event.phase.value_or("");
    // Kept across later events that say nothing about the fetch.
    if (event.fetched) fetched = event.fetched;
    report(progress, line, std::move(event));
  };
  std::uint64_t received = 0;
  platform::DownloadProgress counted = download;
  counted.on_received = [&download, &received](std::uint64_t bytes) {
    // Each call adds to the total, so 100 and then 50 bytes count as 150, with or without a
    // watcher from the caller.
    received += bytes;
    if (download.on_received) download.on_received(bytes);
  };
  Expected<void> outcome = update(watched, counted);

  // A target the release index left as it was is no update: its last
  // update and counters stay; the metrics show what the check saw.
  const bool left_alone =
      outcome && (last_phase == "unchanged" || last_phase == "not_published" || last_phase == "held_back");
  std::vector<std::string> warnings;
  if (left_alone) {
    if (auto warning = refresh_metrics(settings)) warnings.push_back(std::move(*warning));
  } else {
    // Failed updates are recorded too, with the bytes received before they ended.
    warnings = keep_update_records(settings, binary, last_update_of(outcome, last_message, now_unix(), fetched),
                                   received);
  }
  for (const std::string& warning : warnings) {
    if (!warn) break;
    try {
      warn(warning);
    } catch (const std::exception&) {
      // A warning that cannot be told changes nothing either.
    }
  }
  return outcome;
}

}  // namespace orvex::engine
