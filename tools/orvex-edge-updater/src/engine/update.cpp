#include "engine/update.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/base_url.hpp"
#include "engine/catalogue.hpp"
#include "engine/firmware_signature.hpp"
#include "engine/firmware_staging.hpp"
#include "engine/pipeline_phases.hpp"
#include "platform/durable_file.hpp"
#include "platform/signal_hold.hpp"
#include "engine/systemctl.hpp"
#include "url/url.hpp"

namespace orvex::engine {

namespace {

using platform::display_path;

constexpr mode_t INSTALLED_MODE = 0755;

Expected<void> create_bin_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};  // the working directory
  if (auto created = platform::create_directories_durably(dir); !created) {
    return std::move(created).error().with_context("Failed to create bin dir " + display_path(dir));
  }
  return {};
}

// Stops the unit before the swap. A failed stop removes this call's staging
// file; a stop that cannot run leaves it.
Expected<void> stop_unit(std::string_view unit, const std::filesystem::path& staging,
                         std::chrono::milliseconds pause_after_stop) {
  auto stopped = systemctl_with_timeout("stop", unit);
  if (!stopped) return std::move(stopped).error();
  if (!stopped->succeeded()) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return Error(explain_systemctl_failure("stop", unit, *stopped));
  }
  std::this_thread::sleep_for(pause_after_stop);
  return {};
}

Expected<void> start_unit(std::string_view unit) {
  auto started = systemctl_with_timeout("start", unit);
  if (!started) return std::move(started).error();
  if (!started->succeeded()) {
    return Error(explain_systemctl_failure("start", unit, *started) + ". Service logs: journalctl -u " +
                 std::string(unit) + " -b --no-pager -n 80");
  }
  return {};
}

}  // namespace

Expected<void> run_update(std::string_view binary, const std::optional<std::string>& base_url,
                          const UpdateSettings& settings, const ProgressSink& progress,
                          const DownloadProgress& download) {
  const CatalogueEntry* entry = find_catalogue_entry(binary);
  if (entry == nullptr) return unsupported_binary_error(binary);

  auto base = resolve_base_url(base_url, settings.base_url);
  if (!base) return std::move(base).error();

  // Read before anything is downloaded: a broken keys setting fails here.
  auto firmware_keys = load_firmware_keys(settings.firmware_keys_path);
  if (!firmware_keys) return std::move(firmware_keys).error();
  FirmwareSignatureCheck signature_check(std::move(*firmware_keys));

  const std::filesystem::path& bin_dir = settings.bin_dir;
  if (auto created = create_bin_directory(bin_dir); !created) return std::move(created).error();

  // Plain concatenation, not URL resolution: a base with a query keeps it.
  auto object_url = url::parse(*base + std::string(entry->object));
  if (!object_url) return std::move(object_url).error().with_context("Invalid download URL (base + object)");

  auto staged = download_and_stage(binary, entry->object, object_url->href(), bin_dir, settings.download,
                                   signature_check, progress, download);
  if (!staged) return std::move(staged).error();
  const std::filesystem::path& staging = staged->path;

  const std::filesystem::path target = bin_dir / std::string(binary);
  const std::optional<std::string_view> unit = systemd_unit_for(binary);
  // From the stop command until the start command has returned, a stop
  // request to this process waits: ending here would leave the unit stopped.
  std::optional<platform::SignalHold> unit_down;
  if (unit) {
    emit_phase(progress, binary, PipelinePhase::systemd_stop, {*unit});
    unit_down.emplace();
    if (auto stopped = stop_unit(*unit, staging, settings.pause_after_stop); !stopped) {
      return std::move(stopped).error();
    }
  } else {
    emit_phase(progress, binary, PipelinePhase::no_unit);
  }

  const std::string staging_text = display_path(staging);
  const std::string target_text = display_path(target);
  emit_phase(progress, binary, PipelinePhase::install, {staging_text, target_text});
  if (auto renamed = platform::rename_file(staging, target); !renamed) {
    return std::move(renamed).error().with_context("rename " + staging_text + " -> " + target_text);
  }
  // Only a flushed directory keeps the rename across a power cut.
  if (auto synced = platform::sync_directory(bin_dir); !synced) {
    return std::move(synced).error().with_context("sync bin dir " + display_path(bin_dir));
  }
  if (auto mode = chmod_bits(target); !mode) return mode;
  // The new mode must survive a power cut too, or the unit's binary would
  // come back without its execute bits.
  if (auto synced = platform::sync_file(target); !synced) {
    return std::move(synced).error().with_context("sync " + display_path(target));
  }

  if (unit) {
    emit_phase(progress, binary, PipelinePhase::systemd_start, {*unit});
    auto started = start_unit(*unit);
    unit_down.reset();
    if (!started) return started;
  }

  emit_phase(progress, binary, PipelinePhase::done_target, {binary});
  return {};
}

Expected<void> chmod_bits(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return errno_error(errno).with_context("metadata " + display_path(path));
  }
  // An absolute mode: whatever bits the file had are replaced.
  if (::chmod(path.c_str(), INSTALLED_MODE) != 0) {
    return errno_error(errno).with_context("chmod " + display_path(path));
  }
  return {};
}

}  // namespace orvex::engine
