#include "engine/progress.hpp"

namespace orvex::engine {

nlohmann::json phase_event(std::string_view binary, std::string_view phase, std::string_view message) {
  return nlohmann::json{{"ty", "phase"}, {"binary", binary}, {"phase", phase}, {"message", message}};
}

std::string event_text(const nlohmann::json& event) {
  // nlohmann's objects are std::map, so keys come out sorted; `replace`
  // keeps a stray invalid byte from throwing.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvex::engine
