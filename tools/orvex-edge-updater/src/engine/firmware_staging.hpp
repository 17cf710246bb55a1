#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/firmware_signature.hpp"
#include "engine/progress.hpp"
#include "platform/download_progress.hpp"

namespace orvex::engine {

// A complete, flushed, runnable copy of a new build beside the binary it
// will replace.
struct StagedFirmware {
  std::filesystem::path path;
  std::size_t bytes = 0;
};

// Downloads `object_url`, checks that it is an ELF file and, with keys,
// that it is signed; then writes it to a fresh staging file
// `<bin_dir>/<binary>.tmp.<suffix>`. Reports the "download" phase first and
// the "stage" phase once the file is complete. On failure nothing is left
// in the bin directory.
[[nodiscard]] Expected<StagedFirmware> download_and_stage(std::string_view binary, std::string_view object_name,
                                                          const std::string& object_url,
                                                          const std::filesystem::path& bin_dir,
                                                          FirmwareSignatureCheck& signature_check,
                                                          const ProgressSink& progress,
                                                          const platform::DownloadProgress& download);

// The name stem every staging file of `binary` starts with.
[[nodiscard]] std::string staging_prefix(std::string_view binary);

}  // namespace orvex::engine
