/*
 * Builds a kind 2 progress message from an engine event held as JSON. The event must be an object
 * with a string "ty", which also stands in for a missing phase or message; the other members fall
 * back to empty text or 0. Text passes through wire_text before it is stored.
 */
#include "grpc/progress_mapping.hpp"

#include <cstdint>
#include <string>

#include "grpc/wire_text.hpp"

namespace orvex::grpc {
namespace {

// The pointer refers into the event itself, so it holds only while the event lives unchanged. An
// absent member and one of another type both give null.
const std::string* string_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A non-negative integer member's low 32 bits read as a signed number;
// 0 for anything else (absent, negative, fractional, not a number).
std::int32_t counter_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end()) return 0;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return 0;
  }
  // 4294967297 becomes 1, and 4294967295 becomes -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xffffffffu));
}

}  // namespace

std::optional<orvex_edge_updater::RunUpdateProgress> map_json_to_progress(std::string_view /*line*/,
                                                                           const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string* ty = string_member(event, "ty");
  if (ty == nullptr) return std::nullopt;
  const std::string* message = string_member(event, "message");
  const std::string* binary = string_member(event, "binary");
  const std::string* phase = string_member(event, "phase");

  orvex_edge_updater::RunUpdateProgress progress;
  progress.set_kind(2);
  progress.set_step(counter_member(event, "step"));
  progress.set_steps(counter_member(event, "steps"));
  progress.set_binary(wire_text(binary != nullptr ? *binary : std::string()));
  progress.set_phase(wire_text(phase != nullptr ? *phase : *ty));
  progress.set_message(wire_text(message != nullptr ? *message : *ty));
  // With "ty" of "fetch" and no message the line reads "[fetch] fetch".
  progress.set_line(wire_text("[" + *ty + "] " + (message != nullptr ? *message : *ty)));
  return progress;
}

}  // namespace orvex::grpc
