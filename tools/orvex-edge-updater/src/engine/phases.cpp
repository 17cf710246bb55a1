/*
 * Turns a phase and its values into a console line and a progress event, both worded from one
 * table.
 */
#include "engine/phases.hpp"

namespace orvex::engine {

// wording_of indexes the table by the enum's value, so an entry out of place would report a phase
// with another one's words.
static_assert([] {
  for (std::size_t i = 0; i < PIPELINE_PHASES.size(); ++i) {
    if (static_cast<std::size_t>(PIPELINE_PHASES[i].id) != i) return false;
  }
  return true;
}(), "PIPELINE_PHASES must be listed in the order of PipelinePhase");

// The pattern is consumed from the left and inserted values are not scanned again, so a value that
// itself contains "{}" is copied as it is.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t marker; (marker = pattern.find("{}")) != std::string_view::npos;) {
    out += pattern.substr(0, marker);
    if (value != values.end()) out += *value++;
    pattern.remove_prefix(marker + 2);
  }
  out += pattern;
  return out;
}

void emit_phase(const ProgressSink& progress, std::string_view binary, PipelinePhase id,
                std::initializer_list<std::string_view> values, const std::optional<FetchedFirmware>& fetched) {
  const PhaseWording& wording = wording_of(id);
  ProgressEvent event = phase_event(binary, wording.phase, fill(wording.message, values));
  event.fetched = fetched;
  report(progress, fill(wording.line, values), std::move(event));
}

}  // namespace orvex::engine
