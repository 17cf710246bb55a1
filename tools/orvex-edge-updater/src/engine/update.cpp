#include "engine/update.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/environment.hpp"
#include "engine/base_url.hpp"
#include "engine/catalogue.hpp"
#include "engine/durable_file.hpp"
#include "engine/https_client.hpp"
#include "engine/systemctl.hpp"
#include "url/url.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view DEFAULT_BIN_DIR = "/data/halvorkin/bin";
constexpr std::string_view STAGING_INFIX = ".tmp.";
// Lets the stopped service release the file before it is replaced.
constexpr std::chrono::milliseconds PAUSE_AFTER_STOP{750};
constexpr std::string_view ELF_SIGNATURE = "\x7F" "ELF";
constexpr mode_t INSTALLED_MODE = 0755;

// Hands one phase event to the sink. Whatever the sink does, including
// throwing, does not change the course of the update.
void emit(const ProgressSink& progress, std::string_view binary, std::string_view phase, std::string_view line,
          std::string_view message) {
  if (!progress) return;
  try {
    progress(line, phase_event(binary, phase, message));
  } catch (...) {
  }
}

void emit(const ProgressSink& progress, std::string_view binary, std::string_view phase, std::string_view text) {
  emit(progress, binary, phase, text, text);
}

std::filesystem::path bin_directory() {
  return std::filesystem::path(env_text("HALVORKIN_BIN_DIR").value_or(std::string(DEFAULT_BIN_DIR)));
}

Expected<void> create_bin_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};  // the working directory
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Error(error.message()).with_context("Failed to create bin dir " + display_path(dir));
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

  const std::filesystem::path bin_dir = bin_directory();
  if (auto created = create_bin_directory(bin_dir); !created) return std::move(created).error();

  // Plain concatenation, not URL resolution: a base with a query keeps it.
  auto object_url = url::parse(*base + std::string(entry->object));
  if (!object_url) return std::move(object_url).error().with_context("Invalid download URL (base + object)");
  const std::string object_href = object_url->href();

  emit(progress, binary, "download", "Downloading " + object_href);

  std::filesystem::path staging;
  size_t staged_bytes = 0;
  {
    // The body lives only until it is on disk.
    auto body = https_get(object_href, {}, download);
    if (!body) return std::move(body).error();
    if (auto elf = check_elf(*body, object_href); !elf) return std::move(elf).error();
    staging = bin_dir / (std::string(binary) + std::string(STAGING_INFIX) + staging_suffix().decimal());
    if (auto written = write_staging_file(staging, *body); !written) {
      return std::move(written).error().with_context("write staging " + display_path(staging));
    }
    staged_bytes = body->size();
  }
  emit(progress, binary, "stage",
       "Staged " + std::to_string(staged_bytes) + " bytes to " + display_path(staging));

  const std::filesystem::path target = bin_dir / std::string(binary);
  const std::optional<std::string_view> unit = systemd_unit_for(binary);
  if (unit) {
    emit(progress, binary, "systemd_stop", "systemctl stop " + std::string(*unit) + " (sudo -n; may take up to ~3 min)",
         "Stopping " + std::string(*unit) + " (sudo -n + timeout)");
    if (auto stopped = stop_unit(*unit, staging); !stopped) return std::move(stopped).error();
  } else {
    emit(progress, binary, "install", "No systemd unit for this binary; replacing file only",
         "No systemd unit; replacing binary file only");
  }

  const std::string swap = display_path(staging) + " -> " + display_path(target);
  emit(progress, binary, "install", "Installing " + swap, "Install " + swap);
  if (auto renamed = rename_file(staging, target); !renamed) {
    return std::move(renamed).error().with_context("rename " + swap);
  }
  // Only a flushed directory keeps the rename across a power cut.
  if (auto synced = sync_directory(bin_dir); !synced) {
    return std::move(synced).error().with_context("sync bin dir " + display_path(bin_dir));
  }
  if (auto mode = chmod_bits(target); !mode) return mode;
  // The new mode must survive a power cut too, or the unit's binary would
  // come back without its execute bits.
  if (auto synced = sync_file(target); !synced) {
    return std::move(synced).error().with_context("sync " + display_path(target));
  }

  if (unit) {
    emit(progress, binary, "systemd_start",
         "systemctl start " + std::string(*unit) + " (sudo -n; may take up to ~3 min)",
         "Starting " + std::string(*unit) + " (sudo -n + timeout)");
    if (auto started = start_unit(*unit); !started) return started;
  }

  emit(progress, binary, "done_target", "orvex-edge-updater: '" + std::string(binary) + "' updated successfully",
       "'" + std::string(binary) + "' updated successfully");
  return {};
}

Expected<void> chmod_bits(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return Error(std::system_category().message(errno)).with_context("metadata " + display_path(path));
  }
  // An absolute mode: whatever bits the file had are replaced.
  if (::chmod(path.c_str(), INSTALLED_MODE) != 0) {
    return Error(std::system_category().message(errno)).with_context("chmod " + display_path(path));
  }
  return {};
}

}  // namespace orvex::engine
