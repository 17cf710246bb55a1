/*
 * Reads environment variables into strings of their own, so a later change to the environment
 * leaves a value already returned as it was.
 */
#include "common/environment.hpp"

#include <cstdlib>

#include "common/unicode.hpp"

namespace orvex {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace orvex
