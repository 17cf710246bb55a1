#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "engine/records/status.hpp"
#include "main/settings.hpp"

namespace orvex::cli {

// The binaries as an aligned table: a header line, then one line per
// binary; the last update's message comes last, unpadded. With
// `with_fetched` (firmware deltas on) a FETCHED column ("patch 48213",
// "full 1048576" or "-") stands before the message.
[[nodiscard]] std::string status_table(const std::vector<engine::BinaryStatus>& binaries, bool with_fetched = false,
                                       bool with_release = false);

// The binaries as one compact JSON object, keys sorted:
// {"binaries":[{"installed":...,"last_finished_unix":...,...},...]}, with
// the field names of the gRPC GetStatus answer; with `with_fetched` also
// "last_fetched" ("patch", "full" or "") and "last_fetched_bytes".
[[nodiscard]] std::string status_json(const std::vector<engine::BinaryStatus>& binaries, bool with_fetched = false,
                                      bool with_release = false);

// `--status`: prints what is installed to `out` (the table, or the JSON
// object when progress is JSON lines) and returns exit status 0. When this
// user's runs keep no records (the state directory cannot be used), a line
// "Records are off for this user: <why>" follows the table, and the JSON
// object has "records_off" with the why.
// With the release index on: RELEASE BUILD and RELEASE columns (the
// index's build as a 12-digit prefix, what the last check saw) in the
// table and a line about the index after it; "release_sha256" and
// "release_outcome" per binary and "release" ({"sequence",
// "expires_unix", "checked_unix"}, absent before any check) in the JSON.
[[nodiscard]] int run_status(const Settings& settings, std::ostream& out,
                             const engine::UnitQuery& unit_query = engine::query_unit_state);

}  // namespace orvex::cli
