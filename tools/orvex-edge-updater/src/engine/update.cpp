#include "engine/update.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/environment.hpp"
#include "engine/base_url.hpp"
#include "engine/catalogue.hpp"
#include "engine/firmware_signature.hpp"
#include "engine/pipeline_phases.hpp"
#include "platform/durable_file.hpp"
#include "platform/https_client.hpp"
#include "platform/signal_hold.hpp"
#include "engine/systemctl.hpp"
#include "url/url.hpp"

namespace orvex::engine {

namespace {

using platform::display_path;

constexpr std::string_view DEFAULT_BIN_DIR = "/data/halvorkin/bin";
constexpr std::string_view STAGING_INFIX = ".tmp.";
// Lets the stopped service release the file before it is replaced.
constexpr std::chrono::milliseconds PAUSE_AFTER_STOP{750};
constexpr std::string_view ELF_SIGNATURE = "\x7F" "ELF";
constexpr mode_t INSTALLED_MODE = 0755;

// Reports one phase with its wording from the table.
void emit(const ProgressSink& progress, std::string_view binary, PipelinePhase id,
          std::initializer_list<std::string_view> values = {}) {
  const PhaseWording& wording = wording_of(id);
  report(progress, fill(wording.line, values),
         phase_event(binary, wording.phase, fill(wording.message, values)));
}

std::filesystem::path bin_directory() {
  return std::filesystem::path(env_text("HALVORKIN_BIN_DIR").value_or(std::string(DEFAULT_BIN_DIR)));
}

Expected<void> create_bin_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};  // the working directory
  if (auto created = platform::create_directories_durably(dir); !created) {
    return std::move(created).error().with_context("Failed to create bin dir " + display_path(dir));
  }
  return {};
}

Expected<void> check_elf(std::string_view body, const std::string& object_url) {
  if (body.empty()) return Error("empty body from " + object_url);
  if (!body.starts_with(ELF_SIGNATURE)) {
    return Error("downloaded file does not look like an ELF binary (wrong URL or corrupt object)");
  }
  return {};
}

// Stops the unit before the swap. A failed stop removes this call's staging
// file; a stop that cannot run leaves it.
Expected<void> stop_unit(std::string_view unit, const std::filesystem::path& staging) {
  auto stopped = systemctl_with_timeout("stop", unit);
  if (!stopped) return std::move(stopped).error();
  if (!stopped->succeeded()) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return Error(explain_systemctl_failure("stop", unit, *stopped));
  }
  std::this_thread::sleep_for(PAUSE_AFTER_STOP);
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
                          const ProgressSink& progress) {
  return run_update_watching_download(binary, base_url, progress, {});
}

Expected<void> run_update_watching_download(std::string_view binary, const std::optional<std::string>& base_url,
                                            const ProgressSink& progress, const DownloadProgress& download) {
  const CatalogueEntry* entry = find_catalogue_entry(binary);
  if (entry == nullptr) return unsupported_binary_error(binary);

  auto base = resolve_base_url(base_url);
  if (!base) return std::move(base).error();

  // Read before anything is downloaded: a broken keys setting fails here.
  auto firmware_keys = load_firmware_keys();
  if (!firmware_keys) return std::move(firmware_keys).error();
  FirmwareSignatureCheck signature_check(std::move(*firmware_keys));

  const std::filesystem::path bin_dir = bin_directory();
  if (auto created = create_bin_directory(bin_dir); !created) return std::move(created).error();

  // Plain concatenation, not URL resolution: a base with a query keeps it.
  auto object_url = url::parse(*base + std::string(entry->object));
  if (!object_url) return std::move(object_url).error().with_context("Invalid download URL (base + object)");
  const std::string object_href = object_url->href();

  emit(progress, binary, PipelinePhase::download, {object_href});

  std::filesystem::path staging;
  size_t staged_bytes = 0;
  {
    // The body lives only until it is on disk.
    auto body = platform::https_get(object_href, {}, std::nullopt, signature_check.download_observer(), download);
    if (!body) return std::move(body).error();
    if (auto elf = check_elf(*body, object_href); !elf) return std::move(elf).error();
    if (auto signed_by = signature_check.check(*body, object_href, entry->object); !signed_by) {
      return std::move(signed_by).error();
    }
    staging = bin_dir / (std::string(binary) + std::string(STAGING_INFIX) + staging_suffix().decimal());
    if (auto written = platform::write_staging_file(staging, *body); !written) {
      return std::move(written).error().with_context("write staging " + display_path(staging));
    }
    staged_bytes = body->size();
  }
  emit(progress, binary, PipelinePhase::stage, {std::to_string(staged_bytes), display_path(staging)});

  const std::filesystem::path target = bin_dir / std::string(binary);
  const std::optional<std::string_view> unit = systemd_unit_for(binary);
  // From the stop command until the start command has returned, a stop
  // request to this process waits: ending here would leave the unit stopped.
  std::optional<platform::SignalHold> unit_down;
  if (unit) {
    emit(progress, binary, PipelinePhase::systemd_stop, {*unit});
    unit_down.emplace();
    if (auto stopped = stop_unit(*unit, staging); !stopped) return std::move(stopped).error();
  } else {
    emit(progress, binary, PipelinePhase::no_unit);
  }

  const std::string staging_text = display_path(staging);
  const std::string target_text = display_path(target);
  emit(progress, binary, PipelinePhase::install, {staging_text, target_text});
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
    emit(progress, binary, PipelinePhase::systemd_start, {*unit});
    auto started = start_unit(*unit);
    unit_down.reset();
    if (!started) return started;
  }

  emit(progress, binary, PipelinePhase::done_target, {binary});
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
