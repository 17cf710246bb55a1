#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/progress.hpp"

namespace orvex::engine {

// The events one binary's update reports, in the order they happen.
enum class PipelinePhase {
  download,
  stage,
  systemd_stop,
  no_unit,
  install,
  systemd_start,
  done_target,
  // Only with retries configured: a body cut off is tried again.
  download_retry,
  // Only when the system clock reads earlier than the program's build.
  download_clock,
  // Only with the health window on:
  health_check,
  rollback,
  // Only with firmware deltas on:
  download_patch,
  no_patch,
  patch_rejected,
  fetched_patch,
  fetched_full,
  // Only with the release index on:
  unchanged,
  not_published,
  held_back,
  held_back_no_machine_id,
  release_retry,
};

// How a phase is reported: the event's "phase", the console line and the
// event's message. "{}" marks where a value goes, in the order given. The
// stop and start phases take the unit, then how the command gets its right
// (unit_control_name: "sudo -n" or "polkit").
struct PhaseWording {
  PipelinePhase id;
  std::string_view phase;
  std::string_view line;
  std::string_view message;
};

inline constexpr std::array<PhaseWording, 21> PIPELINE_PHASES{{
    {PipelinePhase::download, "download", "Downloading {}", "Downloading {}"},
    {PipelinePhase::stage, "stage", "Staged {} bytes to {}", "Staged {} bytes to {}"},
    {PipelinePhase::systemd_stop, "systemd_stop", "systemctl stop {} ({}; may take up to ~3 min)",
     "Stopping {} ({} + timeout)"},
    {PipelinePhase::no_unit, "install", "No systemd unit for this binary; replacing file only",
     "No systemd unit; replacing binary file only"},
    {PipelinePhase::install, "install", "Installing {} -> {}", "Install {} -> {}"},
    {PipelinePhase::systemd_start, "systemd_start", "systemctl start {} ({}; may take up to ~3 min)",
     "Starting {} ({} + timeout)"},
    {PipelinePhase::done_target, "done_target", "orvex-edge-updater: '{}' updated successfully",
     "'{}' updated successfully"},
    {PipelinePhase::download_retry, "download_retry", "Download stopped after {} ({}); retry {} of {} in {}",
     "Download stopped after {} ({}); retry {} of {} in {}"},
    {PipelinePhase::download_clock, "download_clock",
     "System clock reads {}, before this program was built ({}): checking certificates as at the build time",
     "System clock reads {}, before this program was built ({}): checking certificates as at the build time"},
    {PipelinePhase::health_check, "health_check", "Watching {} for {} s (health window)",
     "Checking that {} stays up for {} s"},
    {PipelinePhase::rollback, "rollback", "{} failed its health check ({}); rolling back to the previous build",
     "Rolling back {}: {}"},
    {PipelinePhase::download_patch, "download_patch", "Downloading patch {}", "Downloading patch {}"},
    {PipelinePhase::no_patch, "no_patch", "No patch from the installed build (sha256 {}); downloading the full build",
     "No patch from the installed build (sha256 {}); downloading the full build"},
    {PipelinePhase::patch_rejected, "patch_rejected", "Patch not used: {}; downloading the full build",
     "Patch not used: {}; downloading the full build"},
    {PipelinePhase::fetched_patch, "fetched", "Fetched a patch: {} bytes over the air for a build of {} bytes",
     "Fetched a patch: {} bytes over the air for a build of {} bytes"},
    {PipelinePhase::fetched_full, "fetched", "Fetched the full build: {} bytes over the air",
     "Fetched the full build: {} bytes over the air"},
    {PipelinePhase::unchanged, "unchanged", "orvex-edge-updater: '{}' is already build {}",
     "'{}' is already build {}"},
    {PipelinePhase::not_published, "not_published", "orvex-edge-updater: the release index publishes no build of '{}'",
     "The release index publishes no build of '{}'"},
    {PipelinePhase::held_back, "held_back",
     "orvex-edge-updater: '{}' build {} is rolled out to {} % of devices, not yet to this one",
     "'{}' build {} is rolled out to {} % of devices, not yet to this one"},
    {PipelinePhase::held_back_no_machine_id, "held_back",
     "orvex-edge-updater: '{}' build {} is rolled out to {} % of devices; this one has no machine id ({}), so it "
     "takes only builds rolled out to all",
     "'{}' build {} is rolled out to {} % of devices; no machine id ({}), so only builds rolled out to all"},
    {PipelinePhase::release_retry, "release_retry", "Release index not fetched ({}); retry {} of {} in {}",
     "Release index not fetched ({}); retry {} of {} in {}"},
}};

[[nodiscard]] constexpr const PhaseWording& wording_of(PipelinePhase id) {
  return PIPELINE_PHASES[static_cast<std::size_t>(id)];
}

// `pattern` with each "{}" replaced by the next value; extra values are
// ignored, missing ones leave the marker out.
[[nodiscard]] std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// Reports one phase of `binary`'s update with its wording from the table;
// `fetched`, when given, is what the update fetched over the air.
void emit_phase(const ProgressSink& progress, std::string_view binary, PipelinePhase id,
                std::initializer_list<std::string_view> values = {},
                const std::optional<FetchedFirmware>& fetched = std::nullopt);

}  // namespace orvex::engine
