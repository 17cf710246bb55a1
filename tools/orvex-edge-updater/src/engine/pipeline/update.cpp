#include "engine/pipeline/update.hpp"

#include "catalogue/catalogue.hpp"
#include "engine/base_url.hpp"
#include "engine/phases.hpp"
#include "engine/pipeline/bin_directory.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/pipeline/new_build.hpp"
#include "engine/pipeline/release_staging.hpp"
#include "engine/pipeline/release_target.hpp"
#include "engine/records/signature_floor.hpp"
#include "engine/records/state_store.hpp"
#include "engine/swap/health_window.hpp"
#include "engine/swap/swap_in.hpp"
#include "engine/swap/systemctl.hpp"
#include "platform/signal_hold.hpp"
#include "url/url.hpp"

namespace orvex::engine {

Expected<void> run_update(std::string_view binary, const std::optional<std::string>& base_url,
                          const UpdateSettings& settings, const ProgressSink& progress,
                          const DownloadProgress& download) {
  const catalogue::CatalogueEntry* entry = catalogue::find_catalogue_entry(binary);
  if (entry == nullptr) return catalogue::unsupported_binary_error(binary);

  auto base = resolve_base_url(base_url, settings.base_url);
  if (!base) return std::move(base).error();

  // Read before anything is downloaded: a broken keys setting fails here.
  auto firmware_keys = load_firmware_keys(settings.firmware_keys_path);
  if (!firmware_keys) return std::move(firmware_keys).error();
  // With the release index, the keys check the index, whose signature
  // covers every build: the objects' own are not fetched.
  std::vector<minisign::MinisignPublicKey> index_keys;
  if (settings.firmware_release) index_keys = std::exchange(*firmware_keys, {});
  FirmwareSignatureCheck signature_check(std::move(*firmware_keys));

  const std::filesystem::path& bin_dir = settings.bin_dir;
  if (auto prepared = prepare_bin_directory(bin_dir); !prepared) return prepared;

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

  auto staged = release ? stage_release_build(binary, entry->object, *release, settings, progress, download)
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
  std::optional<SwappedUnit> unit;
  if (const std::optional<std::string_view> name = systemd_unit_for(binary)) {
    unit.emplace(SwappedUnit{*name, std::nullopt});
    if (settings.health_seconds > 0) {
      auto opened = HealthWindow::open(settings, binary, staging, signature_check.signed_time());
      if (!opened) return std::move(opened).error();
      unit->window = std::move(*opened);
    }
  }
  auto swapped = swap_in(binary, unit, staging, settings, progress);
  // A swap that ended early leaves no record of itself behind.
  if (!swapped && unit && unit->window) (void)clear_swap_intent(unit->window->store(), binary);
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
