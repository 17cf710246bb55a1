#pragma once

#include <optional>
#include <string>

namespace orvex {

// The value of an environment variable when it is set and valid UTF-8 text;
// nothing otherwise. Every variable the program reads goes through here.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The value of an environment variable as it is set, whatever its bytes
// (a path need not be UTF-8); nothing when it is unset.
[[nodiscard]] std::optional<std::string> env_bytes(const char* name);

}  // namespace orvex
