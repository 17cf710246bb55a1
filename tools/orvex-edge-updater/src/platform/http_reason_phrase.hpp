#pragma once

#include <string_view>

namespace orvex::platform {

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
[[nodiscard]] std::string_view http_reason_phrase(long code);

}  // namespace orvex::platform
