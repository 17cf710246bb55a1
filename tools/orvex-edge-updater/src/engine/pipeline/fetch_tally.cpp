/*
 * Collects one entry for each finished binary that reports a fetch, and renders them as text or a
 * sum.
 */
#include "engine/pipeline/fetch_tally.hpp"

namespace orvex::engine {

void FetchTally::note(const ProgressEvent& event) {
  // Waiting for done_target keeps out updates that stop earlier, and figures repeated on an
  // earlier event are not counted twice.
  if (!event.fetched || !event.binary || event.phase != "done_target") return;
  fetched_.emplace_back(*event.binary, *event.fetched);
}

std::string FetchTally::summary() const {
  std::string text;
  for (const auto& [binary, fetched] : fetched_) {
    if (!text.empty()) text += "; ";
    text += binary + ": " + std::string(fetched.kind()) + ", " + std::to_string(fetched.bytes) + " bytes";
  }
  return text;
}

std::uint64_t FetchTally::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& entry : fetched_) total += entry.second.bytes;
  return total;
}

}  // namespace orvex::engine
