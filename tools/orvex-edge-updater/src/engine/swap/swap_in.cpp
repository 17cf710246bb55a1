#include "engine/swap/swap_in.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "engine/phases.hpp"
#include "engine/records/audit.hpp"
#include "engine/swap/health_window.hpp"
#include "engine/swap/systemctl.hpp"
#include "engine/unit_health.hpp"
#include "files/durable_file.hpp"
#include "platform/descriptor_reserve.hpp"
#include "platform/signal_hold.hpp"
#include "platform/prepared_swap.hpp"

namespace orvex::engine {

namespace {

using files::display_path;

std::string state_of_unit(std::string_view unit) {
  auto state = read_unit_state(unit);
  return state ? describe(*state) : "in an unknown state";
}

std::string journal_hint(std::string_view unit) {
  return ". Service logs: journalctl -u " + std::string(unit) + " -b --no-pager -n 80";
}

Expected<void> start_unit(std::string_view unit, UnitControl control) {
  auto started = systemctl_with_timeout("start", unit, control);
  if (!started) return std::move(started).error();
  if (!started->succeeded()) {
    return Error(explain_systemctl_failure("start", unit, *started, control) + journal_hint(unit));
  }
  return {};
}

// A unit stopped for the swap: whatever goes wrong after its stop command
// was issued, the unit is started again unless systemd still reports it
// active, and the error says how that went.
class StoppedUnit {
 public:
  StoppedUnit(std::string_view binary, std::string_view unit, UnitControl control, const ProgressSink& progress)
      : binary_(binary), unit_(unit), control_(control), progress_(progress) {}

  // Starts the unit after a successful swap, with the reserved descriptors.
  [[nodiscard]] Expected<void> start() {
    reserve_.release();
    return start_unit(unit_, control_);
  }

  [[nodiscard]] Error start_again_after(Error failure) {
    reserve_.release();
    if (auto active = unit_is_active(unit_); active && *active) return failure;
    emit_phase(progress_, binary_, PipelinePhase::systemd_start, {unit_, unit_control_name(control_)});
    if (auto started = start_unit(unit_, control_); !started) {
      return std::move(failure).followed_by(std::string(unit_) + " could not be started again: " +
                                            started.error().one_line());
    }
    return std::move(failure).followed_by(std::string(unit_) + " was started again");
  }

 private:
  std::string_view binary_;
  std::string_view unit_;
  UnitControl control_;
  const ProgressSink& progress_;
  // Signals wait until the unit runs again; descriptors are kept for that.
  platform::SignalHold hold_;
  platform::DescriptorReserve reserve_;
};

// Renames the staging file over the target and makes that durable: the
// directory entry, then the mode and data of the file just renamed, all
// through descriptors opened before the swap began.
Expected<void> install(const platform::PreparedSwap& swap, const std::filesystem::path& staging,
                       const std::filesystem::path& target, const std::filesystem::path& bin_dir) {
  const std::string target_text = display_path(target);
  if (auto renamed = swap.rename_over(target); !renamed) {
    // The installed build stays; a full build left beside it would keep a
    // full disk full.
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return std::move(renamed).error().with_context("rename " + display_path(staging) + " -> " + target_text);
  }
  // From here on the new build is in place; a failed flush means that a
  // power cut may take it back, and the result says so.
  const std::string not_durable = "the new build is in place at " + target_text + " but may not survive a power cut";
  // Only a flushed directory keeps the rename across a power cut.
  if (auto synced = swap.sync_directory(); !synced) {
    return std::move(synced).error().with_context("sync bin dir " + display_path(bin_dir)).followed_by(not_durable);
  }
  // The new mode must survive a power cut too, or the unit's binary would
  // come back without its execute bits.
  if (auto made = swap.set_mode_and_sync(files::EXECUTABLE_MODE); !made) {
    return std::move(made).error().with_context("make executable " + target_text).followed_by(not_durable);
  }
  return {};
}

// The descriptors of the swap, opened before it begins; a failure leaves
// the installed build and removes the staging file.
Expected<platform::PreparedSwap> prepare_swap(const std::filesystem::path& staging,
                                              const std::filesystem::path& bin_dir) {
  auto prepared = platform::PreparedSwap::open(staging, bin_dir);
  if (!prepared) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
  }
  return prepared;
}

// After the start: the unit must stay up for the window, or the previous
// build comes back. A start that failed counts as a unit that is not up.
Expected<void> watch_after_start(Expected<void> started, std::string_view binary, std::string_view unit,
                                 const HealthWindow& window, const UpdateSettings& settings,
                                 const ProgressSink& progress) {
  const std::string seconds = std::to_string(settings.health_seconds);
  Expected<void> healthy = std::move(started);
  if (healthy) {
    emit_phase(progress, binary, PipelinePhase::health_check, {unit, seconds});
    healthy = watch_unit_health(unit, std::chrono::seconds(settings.health_seconds), settings.health_poll_interval);
  }
  const std::string name = std::string(binary);
  if (healthy) {
    // The build stays either way; a record left behind only makes the next
    // start finish a swap that is already done.
    if (auto cleared = clear_swap_intent(window.store(), binary); !cleared) {
      return std::move(cleared).error().with_context("'" + name + "' was installed and passed its health check, "
                                                      "but its swap record was not removed");
    }
    return {};
  }
  const std::string seen = healthy.error().one_line();
  emit_phase(progress, binary, PipelinePhase::rollback, {binary, seen});
  const std::string failed = "'" + name + "' failed its health check (" + seen + ")";
  Error outcome("");
  if (!window.has_previous()) {
    outcome = Error(failed + "; there is no previous build to roll back to; " + std::string(unit) + " is " +
                    state_of_unit(unit) + journal_hint(unit));
  } else if (auto restored = restore_previous_build(settings.bin_dir, binary, unit, settings.unit_control);
             !restored) {
    outcome = Error(failed + "; rolling back failed: " + restored.error().one_line() + "; " + std::string(unit) +
                    " is " + state_of_unit(unit) + journal_hint(unit));
  } else {
    outcome = Error(failed + "; rolled back to the previous build" + journal_hint(unit));
  }
  audit_rollback(binary, unit, outcome.message());
  if (auto cleared = clear_swap_intent(window.store(), binary); !cleared) {
    return std::move(outcome).followed_by(cleared.error().one_line());
  }
  return outcome;
}

// The swap of a binary without a unit: the file alone is replaced.
Expected<void> replace_file_only(std::string_view binary, const std::filesystem::path& staging,
                                 const UpdateSettings& settings, const ProgressSink& progress) {
  const std::filesystem::path target = settings.bin_dir / std::string(binary);
  emit_phase(progress, binary, PipelinePhase::no_unit);
  auto prepared = prepare_swap(staging, settings.bin_dir);
  if (!prepared) return std::move(prepared).error();
  emit_phase(progress, binary, PipelinePhase::install, {display_path(staging), display_path(target)});
  return install(*prepared, staging, target, settings.bin_dir);
}

}  // namespace

Expected<HealthWindow> HealthWindow::open(const UpdateSettings& settings, std::string_view binary,
                                          const std::filesystem::path& staging,
                                          std::optional<std::uint64_t> signed_time) {
  HealthWindow window{StateStore(settings.state_dir)};
  auto ready = window.store_.prepare();
  if (ready) ready = record_swap_intent(window.store_, binary, signed_time);
  if (!ready) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return std::move(ready).error();
  }
  return window;
}

Expected<void> swap_in(std::string_view binary, std::optional<SwappedUnit>& unit,
                       const std::filesystem::path& staging, const UpdateSettings& settings,
                       const ProgressSink& progress) {
  if (!unit) return replace_file_only(binary, staging, settings, progress);

  const std::filesystem::path& bin_dir = settings.bin_dir;
  const std::filesystem::path target = bin_dir / std::string(binary);
  const UnitControl control = settings.unit_control;
  const std::string_view name = unit->name;
  auto prepared = prepare_swap(staging, bin_dir);
  if (!prepared) return std::move(prepared).error();
  emit_phase(progress, binary, PipelinePhase::systemd_stop, {name, unit_control_name(control)});
  StoppedUnit stopped_unit(binary, name, control, progress);
  auto stopped = systemctl_with_timeout("stop", name, control);
  // A stop that cannot run leaves the staging file and the unit as they were.
  if (!stopped) return std::move(stopped).error();
  if (!stopped->succeeded()) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return stopped_unit.start_again_after(Error(explain_systemctl_failure("stop", name, *stopped, control)));
  }
  // Lets the stopped service release the file before it is replaced.
  std::this_thread::sleep_for(settings.pause_after_stop);

  emit_phase(progress, binary, PipelinePhase::install, {display_path(staging), display_path(target)});
  if (unit->window) {
    auto kept = keep_previous_build(bin_dir, binary, &*prepared);
    if (!kept) return stopped_unit.start_again_after(std::move(kept).error());
    unit->window->set_has_previous(*kept);
  }
  if (auto installed = install(*prepared, staging, target, bin_dir); !installed) {
    return stopped_unit.start_again_after(std::move(installed).error());
  }

  emit_phase(progress, binary, PipelinePhase::systemd_start, {name, unit_control_name(control)});
  auto started = stopped_unit.start();
  if (unit->window) started = watch_after_start(std::move(started), binary, name, *unit->window, settings, progress);
  return started;
}

}  // namespace orvex::engine
