#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::grpc {

// The gRPC status codes this layer sends.
enum class StatusCode : int {
  ok = 0,
  invalid_argument = 3,
  resource_exhausted = 8,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  unauthenticated = 16,
};

// A call's outcome as it travels in "grpc-status" and "grpc-message", with
// any extra response metadata the refusal carries.
struct GrpcStatus {
  StatusCode code = StatusCode::ok;
  std::string message;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// "grpc-message" is percent-encoded on the wire: every byte outside
// space..tilde, and "%" itself, becomes "%XX".
[[nodiscard]] std::string percent_encode_grpc_message(std::string_view message);

}  // namespace orvex::grpc
