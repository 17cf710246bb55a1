/*
 * Fetches a full build into memory, vets it there and only then writes it beside the installed
 * binary, so a refused download never reaches the disk. The signature check takes part twice: its
 * observer follows the bytes as they arrive, and its check then judges the finished body. Callers
 * hear of the stage phase only after the write has succeeded.
 */
#include "engine/firmware_staging.hpp"

#include "engine/pipeline_phases.hpp"
#include "engine/staging_suffix.hpp"
#include "platform/durable_file.hpp"
#include "platform/https_client.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view STAGING_INFIX = ".tmp.";
// Split in two because a hex escape takes in every hex digit that follows, and the E would become
// part of it.
constexpr std::string_view ELF_SIGNATURE = "\x7F" "ELF";

Expected<void> check_elf(std::string_view body, const std::string& object_url) {
  // An empty body would fail the signature test below too, but this message names the URL that
  // served nothing.
  if (body.empty()) return Error("empty body from " + object_url);
  if (!body.starts_with(ELF_SIGNATURE)) {
    return Error("downloaded file does not look like an ELF binary (wrong URL or corrupt object)");
  }
  return {};
}

}  // namespace

// For path-planner this gives "path-planner.tmp."; the cleanup of stale files matches on the same
// stem, so both must change together.
std::string staging_prefix(std::string_view binary) { return std::string(binary) + std::string(STAGING_INFIX); }

Expected<StagedFirmware> download_and_stage(std::string_view binary, std::string_view object_name,
                                            const std::string& object_url, const std::filesystem::path& bin_dir,
                                            FirmwareSignatureCheck& signature_check, const ProgressSink& progress,
                                            const platform::DownloadProgress& download) {
  emit_phase(progress, binary, PipelinePhase::download, {object_url});

  StagedFirmware staged;
  {
    // The body lives only until it is on disk.
    auto body = platform::https_get(object_url, {}, std::nullopt, signature_check.download_observer(), download);
    if (!body) return std::move(body).error();
    if (auto elf = check_elf(*body, object_url); !elf) return std::move(elf).error();
    if (auto signed_by = signature_check.check(*body, object_url, object_name); !signed_by) {
      return std::move(signed_by).error();
    }
    staged.path = bin_dir / (staging_prefix(binary) + staging_suffix().decimal());
    if (auto written = platform::write_staging_file(staged.path, *body); !written) {
      return std::move(written).error().with_context("write staging " + platform::display_path(staged.path));
    }
    // Taken inside the block, since the body is gone after it.
    staged.bytes = body->size();
  }
  emit_phase(progress, binary, PipelinePhase::stage,
             {std::to_string(staged.bytes), platform::display_path(staged.path)});
  return staged;
}

}  // namespace orvex::engine
