#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {

// One engine progress event as a kind 2 stream message; nothing when the
// event has no string "ty". Only the event is read, never the text line.
[[nodiscard]] std::optional<orvex_edge_updater::RunUpdateProgress> map_json_to_progress(
    std::string_view line, const nlohmann::json& event);

}  // namespace orvex::grpc
