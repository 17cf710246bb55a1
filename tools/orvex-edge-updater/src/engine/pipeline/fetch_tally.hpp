#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/progress.hpp"

namespace orvex::engine {

// What a plan fetched over the air, binary by binary, gathered from its
// events (only updates with firmware deltas on report it).
class FetchTally {
 public:
  // Takes what a binary's "done_target" event says it fetched.
  void note(const ProgressEvent& event);

  [[nodiscard]] bool empty() const { return fetched_.empty(); }
  // "path-planner: patch, 48213 bytes; chart-server: full, 1048576 bytes"
  [[nodiscard]] std::string summary() const;
  // The bytes of every binary together.
  [[nodiscard]] std::uint64_t total_bytes() const;

 private:
  std::vector<std::pair<std::string, FetchedFirmware>> fetched_;
};

}  // namespace orvex::engine
