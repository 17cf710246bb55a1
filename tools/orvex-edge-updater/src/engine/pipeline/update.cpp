#include "engine/pipeline/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "engine/base_url.hpp"
#include "engine/records/audit.hpp"
#include "engine/catalogue.hpp"
#include "engine/pipeline/firmware_patch.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/pipeline/firmware_staging.hpp"
#include "engine/swap/health_window.hpp"
#include "engine/records/signature_floor.hpp"
#include "engine/records/state_store.hpp"
#include "engine/unit_health.hpp"
#include "engine/pipeline/pipeline_phases.hpp"
#include "engine/pipeline/release_staging.hpp"
#include "engine/pipeline/release_target.hpp"
#include "platform/descriptor_reserve.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/swapped_file.hpp"
#include "platform/signal_hold.hpp"
#include "engine/swap/systemctl.hpp"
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

// A bin directory the process may not write (a sandbox's read-only paths,
// a read-only mount) is named before anything is downloaded or stopped.
Expected<void> check_writable(const std::filesystem::path& dir) {
  const std::filesystem::path checked = dir.empty() ? std::filesystem::path(".") : dir;
  // Other refusals (permissions) are reported where the staging file is written.
  if (::access(checked.c_str(), W_OK) == 0 || errno != EROFS) return {};
  return Error("the bin directory " + display_path(checked) +
               " is read-only here (a service sandbox keeps it so unless ReadWritePaths= in a drop-in names it)");
}

// Only one update of a binary runs at a time, across threads and processes:
// the lock is held from staging until the unit has been started again.
Expected<platform::FileLock> lock_binary(const std::filesystem::path& bin_dir, std::string_view binary,
                                         const UpdateSettings& settings) {
  std::string lock_name = ".";
  lock_name.append(binary).append(".lock");
  const std::filesystem::path path = (bin_dir.empty() ? std::filesystem::path(".") : bin_dir) / lock_name;
  auto free = platform::FileLock::try_acquire(path);
  if (free && *free) return std::move(**free);
  if (free && settings.lock_wait_notice) {
    settings.lock_wait_notice("waiting for another update of '" + std::string(binary) + "' to finish");
  }
  auto waited = free ? platform::FileLock::acquire(path) : Expected<platform::FileLock>(std::move(free).error());
  if (!waited) return std::move(waited).error().with_context("lock " + display_path(path));
  return waited;
}

// Staging files (and patches being downloaded beside them) of this binary
// that a killed or cut-off run left behind. Called with the binary's lock
// held, so none of them is in use.
void remove_stale_staging(const std::filesystem::path& bin_dir, std::string_view binary) {
  const std::string prefix = staging_prefix(binary);
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(bin_dir.empty() ? std::filesystem::path(".") : bin_dir, error)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(PATCH_FILE_SUFFIX)) name.resize(name.size() - PATCH_FILE_SUFFIX.size());
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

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
// directory entry, then the mode and data of the file now at the target,
// reached without following whatever else may have been put there.
Expected<void> install(const std::filesystem::path& staging, const std::filesystem::path& target,
                       const std::filesystem::path& bin_dir) {
  const std::string staging_text = display_path(staging);
  const std::string target_text = display_path(target);
  auto staged = platform::regular_file_identity(staging);
  if (!staged) return std::move(staged).error().with_context("metadata " + staging_text);
  if (auto renamed = platform::rename_file(staging, target); !renamed) {
    return std::move(renamed).error().with_context("rename " + staging_text + " -> " + target_text);
  }
  // Only a flushed directory keeps the rename across a power cut.
  if (auto synced = platform::sync_directory(bin_dir); !synced) {
    return std::move(synced).error().with_context("sync bin dir " + display_path(bin_dir));
  }
  // The new mode must survive a power cut too, or the unit's binary would
  // come back without its execute bits.
  if (auto made = platform::set_mode_and_sync(target, *staged, INSTALLED_MODE); !made) {
    return std::move(made).error().with_context("make executable " + target_text);
  }
  return {};
}

// The health window of one swap: where its record lives and whether a
// previous build was kept.
struct HealthWindow {
  StateStore store;
  bool has_previous = false;
};

// Everything the window needs is checked before the unit is stopped.
Expected<HealthWindow> open_health_window(const UpdateSettings& settings, std::string_view binary,
                                          const std::filesystem::path& staging,
                                          std::optional<std::uint64_t> signed_time) {
  HealthWindow window{StateStore(settings.state_dir)};
  auto ready = window.store.prepare();
  if (ready) ready = record_swap_intent(window.store, binary, signed_time);
  if (!ready) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return std::move(ready).error();
  }
  return window;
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
    if (auto cleared = clear_swap_intent(window.store, binary); !cleared) return cleared;
    return {};
  }
  const std::string seen = healthy.error().one_line();
  emit_phase(progress, binary, PipelinePhase::rollback, {binary, seen});
  const std::string failed = "'" + name + "' failed its health check (" + seen + ")";
  Error outcome("");
  if (!window.has_previous) {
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
  if (auto cleared = clear_swap_intent(window.store, binary); !cleared) {
    return std::move(outcome).followed_by(cleared.error().one_line());
  }
  return outcome;
}

// Stops the unit (when there is one), renames the staging file over the
// installed binary and starts the unit again, watching it for the health
// window when that is on.
Expected<void> swap_in(std::string_view binary, std::optional<std::string_view> unit,
                       const std::filesystem::path& staging, const UpdateSettings& settings,
                       std::optional<HealthWindow>& window, const ProgressSink& progress) {
  const std::filesystem::path& bin_dir = settings.bin_dir;
  const std::filesystem::path target = bin_dir / std::string(binary);
  const UnitControl control = settings.unit_control;
  std::optional<StoppedUnit> stopped_unit;
  if (unit) {
    emit_phase(progress, binary, PipelinePhase::systemd_stop, {*unit, unit_control_name(control)});
    stopped_unit.emplace(binary, *unit, control, progress);
    auto stopped = systemctl_with_timeout("stop", *unit, control);
    // A stop that cannot run leaves the staging file and the unit as they were.
    if (!stopped) return std::move(stopped).error();
    if (!stopped->succeeded()) {
      std::error_code ignored;
      std::filesystem::remove(staging, ignored);
      return stopped_unit->start_again_after(Error(explain_systemctl_failure("stop", *unit, *stopped, control)));
    }
    // Lets the stopped service release the file before it is replaced.
    std::this_thread::sleep_for(settings.pause_after_stop);
  } else {
    emit_phase(progress, binary, PipelinePhase::no_unit);
  }

  emit_phase(progress, binary, PipelinePhase::install, {display_path(staging), display_path(target)});
  if (window) {
    auto kept = keep_previous_build(bin_dir, binary);
    if (!kept) return stopped_unit->start_again_after(std::move(kept).error());
    window->has_previous = *kept;
  }
  if (auto installed = install(staging, target, bin_dir); !installed) {
    if (stopped_unit) return stopped_unit->start_again_after(std::move(installed).error());
    return installed;
  }

  if (!unit) return {};
  emit_phase(progress, binary, PipelinePhase::systemd_start, {*unit, unit_control_name(control)});
  auto started = stopped_unit->start();
  if (window) started = watch_after_start(std::move(started), binary, *unit, *window, settings, progress);
  return started;
}

// A staged build and, with firmware deltas on, what was fetched for it.
struct StagedBuild {
  StagedFirmware build;
  std::optional<FetchedFirmware> fetched;
};

// Downloads and stages the new build: with firmware deltas on, from a
// patch from the installed build when there is a good one, else (and
// always with them off) the full object. With deltas on, a "fetched" event
// tells which, and the bytes that came over the air.
Expected<StagedBuild> stage_new_build(std::string_view binary, std::string_view object_name,
                                      const std::string& base_url, const std::string& object_url,
                                      const UpdateSettings& settings, FirmwareSignatureCheck& signature_check,
                                      const ProgressSink& progress, const DownloadProgress& download) {
  if (!settings.firmware_delta) {
    auto staged = download_and_stage(binary, object_name, object_url, settings.bin_dir, settings.download,
                                     signature_check, progress, download);
    if (!staged) return std::move(staged).error();
    return StagedBuild{std::move(*staged), std::nullopt};
  }
  std::uint64_t received = 0;
  const std::shared_ptr<platform::FileDigestCache> digests =
      settings.installed_digests ? settings.installed_digests : std::make_shared<platform::FileDigestCache>();
  auto from_patch = stage_from_patch({.binary = binary,
                                      .base_url = base_url,
                                      .object_name = object_name,
                                      .object_url = object_url,
                                      .bin_dir = settings.bin_dir},
                                     settings.download, *digests, signature_check, progress, download, received);
  if (!from_patch) return std::move(from_patch).error();
  if (*from_patch) {
    const FetchedFirmware fetched{.patch = true, .bytes = received};
    emit_phase(progress, binary, PipelinePhase::fetched_patch,
               {std::to_string(received), std::to_string((*from_patch)->bytes)}, fetched);
    return StagedBuild{std::move(**from_patch), fetched};
  }
  auto staged = download_and_stage(binary, object_name, object_url, settings.bin_dir, settings.download,
                                   signature_check, progress, download, &received);
  if (!staged) return std::move(staged).error();
  const FetchedFirmware fetched{.patch = false, .bytes = received};
  emit_phase(progress, binary, PipelinePhase::fetched_full, {std::to_string(received)}, fetched);
  return StagedBuild{std::move(*staged), fetched};
}

Expected<StagedBuild> stage_release(std::string_view binary, std::string_view object_name, const ReleaseFetch& fetch,
                                    const UpdateSettings& settings, const ProgressSink& progress,
                                    const DownloadProgress& download) {
  auto staged = stage_release_build(binary, object_name, fetch, settings, progress, download);
  if (!staged) return std::move(staged).error();
  return StagedBuild{std::move(staged->build), staged->fetched};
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
  // With the release index, the keys check the index, whose signature
  // covers every build: the objects' own are not fetched.
  std::vector<platform::MinisignPublicKey> index_keys;
  if (settings.firmware_release) index_keys = std::exchange(*firmware_keys, {});
  FirmwareSignatureCheck signature_check(std::move(*firmware_keys));

  const std::filesystem::path& bin_dir = settings.bin_dir;
  if (auto created = create_bin_directory(bin_dir); !created) return std::move(created).error();
  if (auto writable = check_writable(bin_dir); !writable) return writable;

  // Plain concatenation, not URL resolution: a base with a query keeps it.
  auto object_url = url::parse(*base + std::string(entry->object));
  if (!object_url) return std::move(object_url).error().with_context("Invalid download URL (base + object)");

  auto lock = lock_binary(bin_dir, binary, settings);
  if (!lock) return std::move(lock).error();
  remove_stale_staging(bin_dir, binary);

  // Signed firmware never goes back behind the installed build's signature
  // time. Read under the lock, so no other update of the binary moves it
  // meanwhile; a damaged record, or a state directory the new time could
  // not be written to, stops the update before the download.
  const StateStore state(settings.state_dir);
  if (signature_check.enabled()) {
    if (auto ready = state.prepare(); !ready) return ready;
    auto installed_signed = read_signature_time(state, binary);
    if (!installed_signed) return std::move(installed_signed).error();
    signature_check.set_installed_signature_time(*installed_signed);
  }

  std::optional<ReleaseFetch> release;
  if (settings.firmware_release) {
    auto planned = plan_release_target(binary, *base, index_keys, settings, progress);
    if (!planned) return std::move(planned).error();
    if (!*planned) return {};  // nothing to fetch, stop or start: the target is done
    release = std::move(**planned);
  }

  auto staged = release ? stage_release(binary, entry->object, *release, settings, progress, download)
                        : stage_new_build(binary, entry->object, *base, object_url->href(), settings,
                                          signature_check, progress, download);
  if (!staged) return std::move(staged).error();
  const std::filesystem::path& staging = staged->build.path;

  // A process that is being stopped begins no swap it might not finish.
  if (platform::termination_requested()) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return Error("the service is stopping");
  }

  // With the health window on, a unit-managed binary keeps its previous
  // build and a record of the swap, so a bad build can be undone even by
  // the next start of this program.
  const std::optional<std::string_view> unit = systemd_unit_for(binary);
  std::optional<HealthWindow> window;
  if (unit && settings.health_seconds > 0) {
    auto opened = open_health_window(settings, binary, staging, signature_check.signed_time());
    if (!opened) return std::move(opened).error();
    window = std::move(*opened);
  }
  auto swapped = swap_in(binary, unit, staging, settings, window, progress);
  // A swap that ended early leaves no record of itself behind.
  if (!swapped && window) (void)clear_swap_intent(window->store, binary);
  if (!swapped) return swapped;

  // Only a build that was installed (and passed its window) raises the floor.
  if (const std::optional<std::uint64_t> signed_time = signature_check.signed_time()) {
    if (auto recorded = write_signature_time(state, binary, *signed_time); !recorded) {
      return std::move(recorded).error().with_context("'" + std::string(binary) +
                                                      "' was installed, but its signature time was not recorded");
    }
  }

  emit_phase(progress, binary, PipelinePhase::done_target, {binary}, staged->fetched);
  return {};
}

}  // namespace orvex::engine
