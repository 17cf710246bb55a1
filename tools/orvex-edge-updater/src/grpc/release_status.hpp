#pragma once

#include <optional>
#include <vector>

#include "engine/records/release_record.hpp"
#include "engine/records/status.hpp"
#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {

// Adds what the last check of the release index saw to a status answer
// (with the release index on): per binary its index build and outcome,
// and the index's sequence, expiry and check time when there was a check.
void add_release_status(orvex_edge_updater::GetStatusResponse& response,
                        const std::vector<engine::BinaryStatus>& binaries,
                        const std::optional<engine::ReleaseCheck>& check);

}  // namespace orvex::grpc
