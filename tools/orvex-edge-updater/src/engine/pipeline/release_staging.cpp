/*
 * Brings the bytes of a published build into staging and reports how they came. A listed patch is
 * tried first; if that yields no build, the full object is downloaded and compared with the index
 * by check_published. Both ways share the same size limit and byte counter, and both end in
 * report_fetched.
 */
#include "engine/pipeline/release_staging.hpp"

#include <algorithm>

#include "engine/pipeline/firmware_patch.hpp"
#include "files/durable_file.hpp"
#include "url/redact.hpp"

namespace orvex::engine {

namespace {

// The staged full object must be the published build, whichever bytes the
// server sent; else it is removed.
Expected<void> check_published(std::string_view binary, const StagedFirmware& staged, const ReleaseFetch& fetch) {
  // A new cache has no earlier digest to offer, so the hash comes from the file as it is now
  // staged.
  files::FileDigestCache fresh;
  auto facts = fresh.facts(staged.path);
  Expected<void> outcome;
  // Covers a failed read as well as a file that is not there; both count as a failed check.
  if (!facts || !*facts) {
    outcome = Error("cannot read the staged build " + files::display_path(staged.path));
  } else if ((*facts)->sha256 != fetch.build.sha256 || (*facts)->size_bytes != fetch.build.size) {
    outcome = Error("'" + std::string(binary) + "' from " + url::without_password(fetch.object_url) +
                    " is not the build the release index names: sha256 " + (*facts)->sha256.substr(0, 12) + " (" +
                    std::to_string((*facts)->size_bytes) + " bytes), not " + fetch.build.sha256.substr(0, 12) +
                    " (" + std::to_string(fetch.build.size) + " bytes); nothing was installed");
  }
  if (!outcome) {
    // The error_code overload does not throw, so a failed removal cannot hide the reason already
    // held in outcome.
    std::error_code ignored;
    std::filesystem::remove(staged.path, ignored);
  }
  return outcome;
}

}  // namespace

Expected<StagedBuild> stage_release_build(std::string_view binary, std::string_view object_name,
                                            const ReleaseFetch& fetch, const UpdateSettings& settings,
                                            const ProgressSink& progress, const platform::DownloadProgress& download) {
  // The index's signature covers every build's sha256: no object signature.
  FirmwareSignatureCheck unsigned_objects({});
  // Nothing larger than the published build is taken in.
  DownloadSettings download_settings = settings.download;
  // The lower limit wins: with a setting of 100 MB and a published size of 5 MB, at most 5 MB is
  // accepted. The settings are copied so that the caller's stay unchanged.
  download_settings.max_object_bytes = std::min(download_settings.max_object_bytes, fetch.build.size);
  std::uint64_t received = 0;

  if (fetch.patch) {
    const std::shared_ptr<files::FileDigestCache> digests =
        settings.installed_digests ? settings.installed_digests : std::make_shared<files::FileDigestCache>();
    // Carries the hash and size the patched result is expected to have; check_published runs only
    // for the full object.
    const ListedPatch listed{fetch.patch_url, fetch.build.sha256, fetch.build.size};
    auto from_patch = stage_from_patch({.binary = binary,
                                        .base_url = {},
                                        .object_name = object_name,
                                        .object_url = fetch.object_url,
                                        .bin_dir = settings.bin_dir},
                                       download_settings, *digests, unsigned_objects, progress, download, received,
                                       &listed);
    // There are three results: an error ends the staging, a build is reported as fetched by patch,
    // and an empty value falls through to the full object.
    if (!from_patch) return std::move(from_patch).error();
    if (*from_patch) return report_fetched(binary, std::move(**from_patch), true, received, progress);
  }

  auto staged = download_and_stage(binary, object_name, fetch.object_url, settings.bin_dir, download_settings,
                                   unsigned_objects, progress, download, &received);
  if (!staged) return std::move(staged).error();
  // Checked before report_fetched, so a refused build never gives a "fetched" event.
  if (auto published = check_published(binary, *staged, fetch); !published) return std::move(published).error();
  return report_fetched(binary, std::move(*staged), false, received, progress);
}

}  // namespace orvex::engine
