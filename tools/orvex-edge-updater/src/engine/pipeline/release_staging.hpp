#pragma once

#include <string_view>

#include "common/expected.hpp"
#include "engine/pipeline/new_build.hpp"
#include "engine/pipeline/release_target.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"

namespace orvex::engine {

// Stages the build the release index names: from the patch it lists for
// the installed build, when there is one and it makes exactly that build
// (else a "patch_rejected" event and the full object), or from the full
// object, which must then be the index's size and sha256, or nothing is
// staged. The objects' own signatures are not fetched: the index's binds
// every build. A "fetched" event tells which way, and the bytes.
[[nodiscard]] Expected<StagedBuild> stage_release_build(std::string_view binary, std::string_view object_name,
                                                        const ReleaseFetch& fetch, const UpdateSettings& settings,
                                                        const ProgressSink& progress,
                                                        const platform::DownloadProgress& download);

}  // namespace orvex::engine
