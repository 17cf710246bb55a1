#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/release_record.hpp"
#include "engine/records/status.hpp"
#include "engine/records/update_counters.hpp"

namespace orvex::engine {

// What the metrics file tells about this device at one moment.
struct MetricsSnapshot {
  std::string version;  // the updater's own
  std::vector<BinaryStatus> binaries;  // every catalogue binary, as collect_status gives them
  Counters counters;
  // With the release index on: what the last check saw (nothing before
  // the first check).
  struct Release {
    std::optional<ReleaseCheck> check;
  };
  std::optional<Release> release;
  // With a hold file configured: one-shot runs it held back.
  std::optional<std::uint64_t> held_runs;
};

// The snapshot in Prometheus's text exposition format, each metric with
// its HELP and TYPE lines:
//   orvex_edge_updater_info{version} 1
//   orvex_edge_updater_installed{binary} 0|1
//   orvex_edge_updater_build_info{binary,sha256,signed_at} 1, per installed binary
//   orvex_edge_updater_last_update_timestamp_seconds{binary}, per binary with a record
//   orvex_edge_updater_last_update_result{binary,result} 0|1, per binary with a record
//   orvex_edge_updater_updates_total{binary,result}
//   orvex_edge_updater_rollbacks_total{binary}
//   orvex_edge_updater_download_bytes_total{binary}
// and, with the release index on,
//   orvex_edge_updater_release_index_sequence, _release_index_expiry_timestamp_seconds,
//   _release_last_check_timestamp_seconds (after a first check)
//   orvex_edge_updater_held_back{binary} 0|1 (after a first check)
//   orvex_edge_updater_fetches_total{binary,kind} ("patch" or "full")
// and, with a hold file configured, orvex_edge_updater_held_runs_total.
// Results are "succeeded", "failed" and "rolled_back"; counters are given
// for every catalogue binary, 0 included, so rates start at the first one.
[[nodiscard]] std::string metrics_text(const MetricsSnapshot& snapshot);

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
[[nodiscard]] std::string escape_label_value(std::string_view value);

}  // namespace orvex::engine
