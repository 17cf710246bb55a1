#pragma once

#include <string_view>

#include "common/expected.hpp"
#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {

// Strict proto3 readers for the request messages. A failure's message
// is the text that follows "failed to decode Protobuf message: ": the field
// context ("RunUpdateRequest.base_url: ") when a known field is at fault,
// then the description ("invalid string value: data is not UTF-8 encoded").
// Unknown fields of every wire type are skipped (groups up to 100 levels
// deep); for a repeated known field the last occurrence wins.
[[nodiscard]] Expected<orvex_edge_updater::GetHealthRequest> decode_get_health_request(std::string_view bytes);
[[nodiscard]] Expected<orvex_edge_updater::GetStatusRequest> decode_get_status_request(std::string_view bytes);
[[nodiscard]] Expected<orvex_edge_updater::RunUpdateRequest> decode_run_update_request(std::string_view bytes);

}  // namespace orvex::grpc
