#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/pipeline/fetch_tally.hpp"
#include "engine/progress.hpp"
#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {

// The messages of a RunUpdate stream, in the order a call sends them.

// Kind 1: sent as soon as the call is accepted.
[[nodiscard]] orvex_edge_updater::RunUpdateProgress start_notice();

// Kind 2: one engine progress event.
[[nodiscard]] orvex_edge_updater::RunUpdateProgress map_json_to_progress(const engine::ProgressEvent& event);

// Kind 3: the plan's outcome (exit code 0 or 1) with the run's log, capped,
// and what it fetched when its updates reported that (firmware deltas on).
[[nodiscard]] orvex_edge_updater::RunUpdateProgress final_result(const Expected<void>& plan, std::string log,
                                                                 const engine::FetchTally& fetched = {});

// Kind 3 with exit code -1: the plan did not come to an end of its own (it
// threw, or its thread could not be started).
[[nodiscard]] orvex_edge_updater::RunUpdateProgress unfinished_result(std::string_view description);

}  // namespace orvex::grpc
