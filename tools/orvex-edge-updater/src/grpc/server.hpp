#pragma once

#include "common/expected.hpp"
#include "common/runtime.hpp"

namespace orvex::grpc {

// Serves the updater's gRPC service on ORVEX_EDGE_UPDATER_GRPC_ADDR until the
// process is killed; returns only with an error (bad address, bind or serve
// failure).
[[nodiscard]] Expected<void> run_server(Runtime& runtime);

}  // namespace orvex::grpc
