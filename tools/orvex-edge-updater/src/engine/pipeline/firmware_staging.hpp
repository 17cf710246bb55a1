#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/pipeline/firmware_signature.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"

namespace orvex::engine {

// A complete, flushed, runnable copy of a new build beside the binary it
// will replace.
struct StagedFirmware {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Downloads `object_url` straight into a fresh staging file
// `<bin_dir>/<binary>.tmp.<suffix>`, holding only a few MiB of it in memory:
// the first four bytes must be the ELF signature before the file is
// created; with keys, the signature's key, trusted comment and time are
// checked before the body is requested, and the staged bytes must match it. Reports the
// "download" phase first and the "stage" phase once the file is complete,
// flushed and executable. An announced size larger than the limit or than
// the bin directory's free space fails before anything is staged; with
// retries, a body cut off is continued where it stopped. On failure nothing
// is left in the bin directory. Texts show the URL without its password.
// `received_bytes`, when given, is increased by the body bytes that came
// over the air, whatever the outcome.
[[nodiscard]] Expected<StagedFirmware> download_and_stage(std::string_view binary, std::string_view object_name,
                                                          const std::string& object_url,
                                                          const std::filesystem::path& bin_dir,
                                                          const DownloadSettings& settings,
                                                          FirmwareSignatureCheck& signature_check,
                                                          const ProgressSink& progress,
                                                          const platform::DownloadProgress& download,
                                                          std::uint64_t* received_bytes = nullptr);

// The name stem every staging file of `binary` starts with.
[[nodiscard]] std::string staging_prefix(std::string_view binary);

// A fresh staging file name: `<bin_dir>/<binary>.tmp.<suffix>`.
[[nodiscard]] std::filesystem::path new_staging_path(const std::filesystem::path& bin_dir, std::string_view binary);

}  // namespace orvex::engine
