#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvex::grpc {

// The shared secret a caller of a guarded method presents as
// "authorization: Bearer <token>". Only its digest is kept, and callers'
// values are compared digest to digest in constant time, so neither the
// token's bytes nor its length show in how long a refusal takes.
class BearerToken {
 public:
  explicit BearerToken(std::string_view token);

  // Whether an "authorization" header value carries this token. Nothing (no
  // header) is refused.
  [[nodiscard]] bool accepts(std::optional<std::string_view> authorization) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

}  // namespace orvex::grpc
