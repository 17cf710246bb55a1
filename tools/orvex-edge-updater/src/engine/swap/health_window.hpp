#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "engine/records/state_store.hpp"
#include "engine/update_settings.hpp"
#include "platform/prepared_swap.hpp"

namespace orvex::engine {

// `<bin dir>/<binary>.previous`: the build that ran before the current one,
// kept while the health window is on.
[[nodiscard]] std::filesystem::path previous_build_path(const std::filesystem::path& bin_dir,
                                                        std::string_view binary);

// Keeps the installed file of `binary` (when there is one) as its previous
// build, by a hard link that replaces an older one, flushed with the
// directory (through the swap's descriptor when given). Whether there was
// a build to keep.
[[nodiscard]] Expected<bool> keep_previous_build(const std::filesystem::path& bin_dir, std::string_view binary,
                                                 const platform::PreparedSwap* swap = nullptr);

// A swap in progress, recorded before the unit is stopped and removed once
// the window has passed or the previous build runs again: a record left at
// start-up means the process died in between. `signed_time`: the new
// build's signature time, when it was signed, so that a start that keeps
// the build can record it as the version floor (see signature_floor.hpp).
[[nodiscard]] Expected<void> record_swap_intent(const StateStore& store, std::string_view binary,
                                                std::optional<std::uint64_t> signed_time = std::nullopt);
[[nodiscard]] Expected<void> clear_swap_intent(const StateStore& store, std::string_view binary);

// Puts the previous build back over the installed one with the unit
// stopped, then starts the unit (both through `control`); an error says
// which step failed.
[[nodiscard]] Expected<void> restore_previous_build(const std::filesystem::path& bin_dir, std::string_view binary,
                                                    std::string_view unit, UnitControl control);

// Finishes swaps that a dead process left half done: a unit that runs is
// kept with its new build (and its signature time, when the record has one,
// becomes the version floor); one that does not gets its previous build back
// (when there is one) and is started. Reads the state directory only when
// it exists. One line for each record found, saying what was done.
[[nodiscard]] std::vector<std::string> recover_interrupted_swaps(const UpdateSettings& settings);

}  // namespace orvex::engine
