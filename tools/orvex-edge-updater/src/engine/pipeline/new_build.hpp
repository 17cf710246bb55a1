#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/pipeline/firmware_staging.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"

namespace orvex::engine {

// A staged build and, with firmware deltas on, what was fetched for it.
struct StagedBuild {
  StagedFirmware build;
  std::optional<FetchedFirmware> fetched;
};

// Downloads and stages the new build: with firmware deltas on, from a
// patch from the installed build when there is a good one, else (and
// always with them off) the full object. With deltas on, a "fetched" event
// tells which, and the bytes that came over the air.
[[nodiscard]] Expected<StagedBuild> stage_new_build(std::string_view binary, std::string_view object_name,
                                                    const std::string& base_url, const std::string& object_url,
                                                    const UpdateSettings& settings,
                                                    FirmwareSignatureCheck& signature_check,
                                                    const ProgressSink& progress,
                                                    const platform::DownloadProgress& download);

// A build staged from a patch or the full object: reports the "fetched"
// event with the bytes that came over the air, and returns it so.
[[nodiscard]] StagedBuild report_fetched(std::string_view binary, StagedFirmware build, bool patch,
                                         std::uint64_t received, const ProgressSink& progress);

}  // namespace orvex::engine
