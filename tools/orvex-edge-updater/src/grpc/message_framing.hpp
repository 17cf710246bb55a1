#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <google/protobuf/message_lite.h>

#include "grpc/grpc_status.hpp"

namespace orvex::grpc {

// The largest request message a call accepts (gRPC's default limit).
inline constexpr std::size_t MAX_REQUEST_MESSAGE = 4194304;

// Reads the one length-prefixed message of a request body as its DATA
// arrives: flag byte, 4-byte big-endian length, message bytes. The prefix
// is judged as soon as it is complete, so an oversize length is refused
// before any of its bytes are buffered.
class MessageReader {
 public:
  struct NeedMore {};
  using Step = std::variant<NeedMore, std::string, GrpcStatus>;

  // Adds body bytes; gives the complete message, a refusal, or NeedMore.
  // Bytes after the first message are ignored.
  [[nodiscard]] Step add(std::string_view bytes);

  // The refusal for a body that ended before a complete message.
  [[nodiscard]] GrpcStatus end_of_body() const;

 private:
  std::string prefix_;
  std::optional<std::size_t> length_;
  std::string message_;
  bool done_ = false;
};

// One message in its length-prefixed form (uncompressed).
[[nodiscard]] std::string frame_message(std::string_view message);
// The same for a protobuf message, serialized straight behind its prefix
// (one buffer, no copy).
[[nodiscard]] std::string frame_message(const google::protobuf::MessageLite& message);

}  // namespace orvex::grpc
