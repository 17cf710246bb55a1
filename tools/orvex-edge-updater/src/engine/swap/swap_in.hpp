#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/expected.hpp"
#include "engine/progress.hpp"
#include "engine/records/state_store.hpp"
#include "engine/update_settings.hpp"

namespace orvex::engine {

// The health window of one swap: where its record lives and whether a
// previous build was kept for a rollback.
class HealthWindow {
 public:
  // Everything the window needs is checked before the unit is stopped: the
  // state directory and the record of the swap (with the new build's
  // signature time, when it was signed). A window that cannot be opened
  // removes the staging file.
  [[nodiscard]] static Expected<HealthWindow> open(const UpdateSettings& settings, std::string_view binary,
                                                   const std::filesystem::path& staging,
                                                   std::optional<std::uint64_t> signed_time);

  [[nodiscard]] const StateStore& store() const { return store_; }
  [[nodiscard]] bool has_previous() const { return has_previous_; }
  void set_has_previous(bool kept) { has_previous_ = kept; }

 private:
  explicit HealthWindow(StateStore store) : store_(std::move(store)) {}
  StateStore store_;
  bool has_previous_ = false;
};

// The unit a swap stops and starts again, with its health window when that
// is on: a window exists only for a unit.
struct SwappedUnit {
  std::string_view name;
  std::optional<HealthWindow> window;
};

// Stops the unit (when there is one), renames the staging file over the
// installed binary, makes that durable and starts the unit again, watching
// it for the health window when that is on. Whatever fails after the stop
// command was issued, the unit is started again unless systemd still
// reports it active, and the error says how that went. Signals that arrive
// while the unit is stopped wait until its start has returned.
[[nodiscard]] Expected<void> swap_in(std::string_view binary, std::optional<SwappedUnit>& unit,
                                     const std::filesystem::path& staging, const UpdateSettings& settings,
                                     const ProgressSink& progress);

}  // namespace orvex::engine
