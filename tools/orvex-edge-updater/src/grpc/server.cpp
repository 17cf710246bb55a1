#include "grpc/server.hpp"

namespace orvex::grpc {

// Placeholder until the gRPC layer lands: server mode must fail loudly.
Expected<void> run_server(Runtime&) {
  return Error("the gRPC server is not built yet").with_context("server mode is not available");
}

}  // namespace orvex::grpc
