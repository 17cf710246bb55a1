#pragma once

#include <cstdint>

#include "common/expected.hpp"
#include "engine/records/state_store.hpp"

namespace orvex::engine {

// One-shot runs that found the hold file locked and so did nothing, kept
// in the state directory for the metrics.
[[nodiscard]] Expected<std::uint64_t> add_held_run(const StateStore& store);
// 0 when none were kept (or the record cannot be read).
[[nodiscard]] std::uint64_t read_held_runs(const StateStore& store);

}  // namespace orvex::engine
