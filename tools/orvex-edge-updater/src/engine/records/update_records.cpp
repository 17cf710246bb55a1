/*
 * Stores the outcome of a finished update and then rewrites the metrics file from what is stored.
 * keep_update_records writes the last update, adds to the counters and calls refresh_metrics,
 * which gathers its snapshot afresh from the state directory and installed files. Failures come
 * back as warnings and do not stop the later steps. When the counters cannot be kept on disk, the
 * process's own take the update.
 */
#include "engine/records/update_records.hpp"

#include "common/version.hpp"
#include "engine/records/held_runs.hpp"
#include "engine/records/metrics_text.hpp"
#include "engine/records/release_record.hpp"
#include "engine/records/state_store.hpp"
#include "engine/records/status.hpp"
#include "engine/records/update_counters.hpp"
#include "files/durable_file.hpp"
#include "files/file_digest.hpp"

namespace orvex::engine {

namespace {

// node_exporter runs as its own user: the file is readable by all.
constexpr mode_t METRICS_FILE_MODE = 0644;

// The installed files are hashed again only when they change.
files::FileDigestCache& metrics_digests() {
  // Built on the first call and kept for the life of the process, so later refreshes can reuse the
  // digests.
  static files::FileDigestCache digests;
  return digests;
}

}  // namespace

std::vector<std::string> keep_update_records(const UpdateSettings& settings, std::string_view binary,
                                             const LastUpdate& record, std::uint64_t download_bytes) {
  std::vector<std::string> warnings;
  const std::string name(binary);
  // Only the metrics file shows the counters: with metrics off nothing is
  // counted, and the state directory holds the last updates alone.
  const bool metrics_on = !settings.metrics_dir.empty();
  // An update that does not say how its build was fetched stays unset here and counts as neither a
  // patch nor a full fetch.
  const CountedUpdate counted{record.result, download_bytes,
                              record.fetched ? std::optional<bool>(record.fetched->patch) : std::nullopt};
  const StateStore store(settings.state_dir);
  // Has to come before the writes and the counters' lock file, which need the directory to exist.
  if (auto prepared = store.prepare(); !prepared) {
    if (settings.state_dir_named) {
      warnings.push_back("cannot keep the last update of '" + name + "': " + prepared.error().one_line());
    }
    if (metrics_on) (void)add_to_process_counters(binary, counted);
  } else {
    if (auto kept = store.write(last_update_file_name(binary), last_update_text(record)); !kept) {
      warnings.push_back("cannot keep the last update of '" + name + "': " + kept.error().one_line());
    }
    if (!metrics_on) return warnings;
    if (auto added = add_to_kept_counters(store, binary, counted); !added) {
      warnings.push_back("cannot keep the counters of '" + name + "': " + added.error().one_line());
      (void)add_to_process_counters(binary, counted);
    }
  }
  // Runs last, because it reads back the records and counters stored above.
  if (auto warning = refresh_metrics(settings)) warnings.push_back(std::move(*warning));
  return warnings;
}

std::optional<std::string> refresh_metrics(const UpdateSettings& settings) {
  if (settings.metrics_dir.empty()) return std::nullopt;
  const StateStore store(settings.state_dir);
  MetricsSnapshot snapshot;
  snapshot.version = std::string(VERSION);
  // Unit states are node_exporter's own systemd collector's business.
  snapshot.binaries = collect_status(settings.bin_dir, settings.state_dir, metrics_digests(), UnitQuery());
  snapshot.counters = read_kept_counters(store);
  // The process's counters stand in only when the store yields none; the two are not added
  // together.
  if (snapshot.counters.empty()) snapshot.counters = process_counters();
  if (!settings.hold_file.empty()) snapshot.held_runs = read_held_runs(store);
  // Set whenever release checks are configured, even if none is recorded yet, so the metrics can
  // tell that from the feature being off.
  if (settings.firmware_release) snapshot.release = MetricsSnapshot::Release{read_release_check(store)};
  if (auto written =
          files::replace_file(settings.metrics_dir, METRICS_FILE_NAME, metrics_text(snapshot), METRICS_FILE_MODE);
      !written) {
    return "cannot write the metrics file " + files::display_path(settings.metrics_dir / METRICS_FILE_NAME) +
           ": " + written.error().one_line();
  }
  return std::nullopt;
}

}  // namespace orvex::engine
