#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "engine/status.hpp"
#include "main/settings.hpp"

namespace orvex::cli {

// The binaries as an aligned table: a header line, then one line per
// binary; the last update's message comes last, unpadded.
[[nodiscard]] std::string status_table(const std::vector<engine::BinaryStatus>& binaries);

// The binaries as one compact JSON object, keys sorted:
// {"binaries":[{"installed":...,"last_finished_unix":...,...},...]}, with
// the field names of the gRPC GetStatus answer.
[[nodiscard]] std::string status_json(const std::vector<engine::BinaryStatus>& binaries);

// `--status`: prints what is installed to `out` (the table, or the JSON
// object when progress is JSON lines) and returns exit status 0. When this
// user's runs keep no records (the state directory cannot be used), a line
// "Records are off for this user: <why>" follows the table, and the JSON
// object has "records_off" with the why.
[[nodiscard]] int run_status(const Settings& settings, std::ostream& out,
                             const engine::UnitQuery& unit_query = engine::query_unit_state);

}  // namespace orvex::cli
