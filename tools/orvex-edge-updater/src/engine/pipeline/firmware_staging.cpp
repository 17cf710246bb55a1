/*
 * Fetches one full firmware object into a staging file and returns its path and size. The
 * signature check brackets the download: its comment half runs before the request, its content
 * half on the complete file, normally using the hash its observer built while the body was
 * written. Each step returns at the first error, so the stage phase is reported only after the
 * check and the close have both succeeded.
 */
#include "engine/pipeline/firmware_staging.hpp"

#include "engine/pipeline/object_download.hpp"
#include "engine/phases.hpp"
#include "engine/pipeline/staging_suffix.hpp"
#include "files/durable_file.hpp"
#include "url/redact.hpp"

namespace orvex::engine {

namespace {

constexpr std::string_view STAGING_INFIX = ".tmp.";

}  // namespace

std::string staging_prefix(std::string_view binary) { return std::string(binary) + std::string(STAGING_INFIX); }

Expected<StagedFirmware> download_and_stage(std::string_view binary, std::string_view object_name,
                                            const std::string& object_url, const std::filesystem::path& bin_dir,
                                            const DownloadSettings& settings,
                                            FirmwareSignatureCheck& signature_check, const ProgressSink& progress,
                                            const platform::DownloadProgress& download,
                                            std::uint64_t* received_bytes) {
  const std::string shown_url = url::without_password(object_url);
  emit_phase(progress, binary, PipelinePhase::download, {shown_url});

  // Built after the download phase is emitted, because certificate_time may report a clock event
  // of its own. The observer is null when there are no keys.
  ObjectDownload object{.binary = binary,
                        .url = object_url,
                        .shown_url = shown_url,
                        .path = new_staging_path(bin_dir, binary),
                        .elf = true,
                        .observer = signature_check.download_observer(),
                        .verify_time = certificate_time(settings, binary, progress)};

  // A signature that cannot pass (untrusted key, another file, older than
  // the installed build) is found before a byte of the body is fetched.
  if (auto early = signature_check.check_before_download(object_url, shown_url, object_name); !early) {
    return std::move(early).error();
  }

  DownloadedObject fetched = download_object(object, bin_dir, settings, progress, download);
  // Added before the outcome is looked at, so a failed download counts too; added rather than
  // assigned, because the caller's total may already hold a patch's bytes.
  if (received_bytes != nullptr) *received_bytes += fetched.received_bytes;
  if (!fetched.file) return std::move(fetched.file).error();
  // Refers into `fetched`, which keeps ownership. The pointer is not null here: a download whose
  // sink created no file has already returned an error.
  platform::StagingFile& file = **fetched.file;
  // Must come before close(): without a hash of exactly this size, or with a legacy signature, the
  // check maps the file through its descriptor.
  if (auto signed_by = signature_check.check(file.fd(), file.size(), object_url, shown_url, object_name);
      !signed_by) {
    return std::move(signed_by).error();
  }
  const StagedFirmware staged{file.path(), file.size()};
  if (auto closed = file.close(); !closed) {
    return std::move(closed).error().with_context("write staging " + files::display_path(staged.path));
  }
  emit_phase(progress, binary, PipelinePhase::stage,
             {std::to_string(staged.bytes), files::display_path(staged.path)});
  return staged;
}

// For example, "agentd" in /opt/bin with the suffix 4711 gives /opt/bin/agentd.tmp.4711.
std::filesystem::path new_staging_path(const std::filesystem::path& bin_dir, std::string_view binary) {
  return bin_dir / (staging_prefix(binary) + staging_suffix().decimal());
}

}  // namespace orvex::engine
