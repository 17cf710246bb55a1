#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/progress.hpp"
#include "engine/state_store.hpp"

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

// The wall-clock time in whole Unix seconds, for records.
[[nodiscard]] std::int64_t now_unix();

// Told, once per update at most, that its record could not be kept.
using StateWarning = std::function<void(const std::string& warning)>;

// Runs one binary's update (`update`, with the progress sink it is given)
// and then keeps how it ended as the binary's last update in `state_dir`.
// The update's own outcome is returned unchanged: a record that cannot be
// written is told to `warn` and changes nothing else.
[[nodiscard]] Expected<void> run_recorded_update(
    std::string_view binary, const std::filesystem::path& state_dir, const ProgressSink& progress,
    const StateWarning& warn, const std::function<Expected<void>(const ProgressSink& progress)>& update);

}  // namespace orvex::engine
