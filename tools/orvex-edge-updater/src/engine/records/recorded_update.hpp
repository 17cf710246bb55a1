#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/progress.hpp"
#include "engine/records/state_store.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"

namespace orvex::engine {

// How the last update of one binary on this device ended, as kept in the
// state directory (`<binary>.last-update.json`).
struct LastUpdate {
  std::string result;  // "succeeded", "failed" or "rolled back"
  std::string message;  // the update's final text
  std::int64_t finished_unix = 0;
  // With firmware deltas on: what the update fetched over the air.
  std::optional<FetchedFirmware> fetched;

  friend bool operator==(const LastUpdate&, const LastUpdate&) = default;
};

// "<binary>.last-update.json"
[[nodiscard]] std::string last_update_file_name(std::string_view binary);

// {"finished_unix":...,"message":"...","result":"..."}, with
// "fetched":"patch"|"full" and "fetched_bytes":... when the update said.
[[nodiscard]] std::string last_update_text(const LastUpdate& record);

// The record in a file's text; nothing when the text is not a record of
// this form (the file is untrusted: anything else is ignored, not trusted).
[[nodiscard]] std::optional<LastUpdate> parse_last_update(std::string_view text);

// The record of a finished update: "succeeded" with the last progress
// message, or "failed" with the error's one-line text ("rolled back" when
// the previous build was put back); `fetched` as the events told it.
[[nodiscard]] LastUpdate last_update_of(const Expected<void>& outcome, std::string_view last_progress_message,
                                        std::int64_t finished_unix,
                                        const std::optional<FetchedFirmware>& fetched = std::nullopt);

// Keeps `record` as the binary's last update in `store` (created when
// missing), atomically.
[[nodiscard]] Expected<void> keep_last_update(const StateStore& store, std::string_view binary,
                                              const LastUpdate& record);

// Whether records are kept with these settings: nothing when they are, or
// why not when the state directory cannot be used.
[[nodiscard]] Expected<void> records_usable(const UpdateSettings& settings);

// The wall-clock time in whole Unix seconds, for records.
[[nodiscard]] std::int64_t now_unix();

// Told that a record of an update could not be kept (once for each record).
using StateWarning = std::function<void(const std::string& warning)>;

// One binary's update, given the progress sink and the download watcher to
// use.
using RecordedStep =
    std::function<Expected<void>(const ProgressSink& progress, const platform::DownloadProgress& download)>;

// Runs one binary's update (`update`, with the progress sink and a watcher
// that passes everything on to `download` and counts the bytes received)
// and then keeps how it ended: the binary's last update and counters in the
// state directory of `settings`, and the metrics file when one is
// configured. The update's own outcome is returned unchanged: a record that
// cannot be written is told to `warn` and changes nothing else.
[[nodiscard]] Expected<void> run_recorded_update(std::string_view binary, const UpdateSettings& settings,
                                                 const ProgressSink& progress, const StateWarning& warn,
                                                 const platform::DownloadProgress& download,
                                                 const RecordedStep& update);

}  // namespace orvex::engine
