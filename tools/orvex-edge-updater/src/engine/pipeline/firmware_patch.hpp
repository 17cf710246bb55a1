#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/pipeline/firmware_staging.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"
#include "files/file_digest.hpp"

namespace orvex::engine {

// Where one binary's patch is looked for and what it must turn into.
struct PatchSource {
  std::string_view binary;
  // The plan's base URL; the patch's name is appended to it, as the full
  // object's is.
  std::string base_url;
  // The full object: its name, URL and the signature that covers it.
  std::string_view object_name;
  std::string object_url;
  std::filesystem::path bin_dir;
};

// A patch a release index lists: its URL (instead of the name beside the
// full object) and the build its result must be.
struct ListedPatch {
  std::string url;
  std::string result_sha256;
  std::uint64_t result_size = 0;
};

// Stages the new build of `source.binary` from a patch from the build
// installed in the bin directory (named by its sha256, from `digests`):
// the patch is downloaded like a firmware object (size limit, free space,
// rate limit, retries and resume) into a file of its own beside the staging
// files, then applied into a fresh staging file. The result must be an ELF
// build of the header's size and sha256, made from the installed build,
// within the size limit and, with keys, pass the full object's signature
// (fetched first, as for the full object). Reports "download_patch" first
// and "stage" once the build is staged.
//
// Nothing (fall back to the full object) when no build is installed; when
// there is no patch (404, a "no_patch" event) or the patch fails in any way
// (a "patch_rejected" event saying why); its files are removed then. An
// error only where the full object would fail as well: its signature
// refused before any body. `received_bytes` is increased by the patch's
// body bytes that came over the air, whatever the outcome. With `listed`,
// the patch is fetched from its URL and a result other than its build is
// refused.
[[nodiscard]] Expected<std::optional<StagedFirmware>> stage_from_patch(const PatchSource& source,
                                                                       const DownloadSettings& settings,
                                                                       files::FileDigestCache& digests,
                                                                       FirmwareSignatureCheck& signature_check,
                                                                       const ProgressSink& progress,
                                                                       const platform::DownloadProgress& download,
                                                                       std::uint64_t& received_bytes,
                                                                       const ListedPatch* listed = nullptr);

// The name suffix of a patch being downloaded beside its staging file:
// "<binary>.tmp.<digits>.patch".
inline constexpr std::string_view PATCH_FILE_SUFFIX = ".patch";

}  // namespace orvex::engine
