#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// Where settings are looked up by name: the process environment, or a
// table in a test. Nothing is read until a name is asked for.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment, read at every call (a value set later is
// seen).
[[nodiscard]] Environment process_environment();

}  // namespace orvex
