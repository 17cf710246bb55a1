/*
 * Chooses how a new build is obtained and records what that cost. With deltas on, the patch is
 * tried first and the full object is the fallback; one byte counter and one signature check run
 * through both attempts. Both routes end in report_fetched, which emits the event and fills in the
 * result.
 */
#include "engine/pipeline/new_build.hpp"

#include <memory>

#include "engine/phases.hpp"
#include "engine/pipeline/firmware_patch.hpp"
#include "files/file_digest.hpp"

namespace orvex::engine {

Expected<StagedBuild> stage_new_build(std::string_view binary, std::string_view object_name,
                                      const std::string& base_url, const std::string& object_url,
                                      const UpdateSettings& settings, FirmwareSignatureCheck& signature_check,
                                      const ProgressSink& progress, const platform::DownloadProgress& download) {
  // No bytes are counted on this route and `fetched` stays empty, which is how a caller can tell
  // it from a full download with deltas on.
  if (!settings.firmware_delta) {
    auto staged = download_and_stage(binary, object_name, object_url, settings.bin_dir, settings.download,
                                     signature_check, progress, download);
    if (!staged) return std::move(staged).error();
    return StagedBuild{std::move(*staged), std::nullopt};
  }
  // Shared by both attempts: if 300 bytes of a patch arrive before it is refused and the full
  // object takes 5000, the event says 5300 with `patch` false.
  std::uint64_t received = 0;
  // A cache from the settings is shared with its other holders; otherwise a new one lasts for this
  // call.
  const std::shared_ptr<files::FileDigestCache> digests =
      settings.installed_digests ? settings.installed_digests : std::make_shared<files::FileDigestCache>();
  auto from_patch = stage_from_patch({.binary = binary,
                                      .base_url = base_url,
                                      .object_name = object_name,
                                      .object_url = object_url,
                                      .bin_dir = settings.bin_dir},
                                     settings.download, *digests, signature_check, progress, download, received);
  // An error here ends the update step, since the full object would be refused as well; an empty
  // optional falls through to the full download.
  if (!from_patch) return std::move(from_patch).error();
  if (*from_patch) return report_fetched(binary, std::move(**from_patch), true, received, progress);
  // A signature already accepted for this URL is kept in signature_check, so it is not fetched
  // again.
  auto staged = download_and_stage(binary, object_name, object_url, settings.bin_dir, settings.download,
                                   signature_check, progress, download, &received);
  if (!staged) return std::move(staged).error();
  return report_fetched(binary, std::move(*staged), false, received, progress);
}

StagedBuild report_fetched(std::string_view binary, StagedFirmware build, bool patch, std::uint64_t received,
                           const ProgressSink& progress) {
  const FetchedFirmware fetched{.patch = patch, .bytes = received};
  // The patch event also gives the built size, which differs from the bytes received.
  if (patch) {
    emit_phase(progress, binary, PipelinePhase::fetched_patch, {std::to_string(received), std::to_string(build.bytes)},
               fetched);
  } else {
    emit_phase(progress, binary, PipelinePhase::fetched_full, {std::to_string(received)}, fetched);
  }
  return StagedBuild{std::move(build), fetched};
}

}  // namespace orvex::engine
