/*
 * Builds the new firmware from the installed one and a downloaded patch, so that less has to
 * travel over the air. The installed file's sha256 selects the patch, whose header is checked
 * before the result is written to a staging file. That result must then match the header, look
 * like an ELF file and pass the signature of the full object. Nearly every failure is reported as
 * a rejected patch and yields no value, which leaves the full download to the caller; only a
 * refusal by the early signature check is returned as an error.
 */
#include "engine/pipeline/firmware_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/elf.hpp"
#include "engine/pipeline/object_download.hpp"
#include "engine/phases.hpp"
#include "patch/patch.hpp"
#include "files/durable_file.hpp"
#include "platform/staging_file.hpp"
#include "files/unique_fd.hpp"
#include "url/redact.hpp"
#include "url/url.hpp"

namespace orvex::engine {

namespace {

using files::display_path;

// A server answers this when no patch was published for the installed build, which is an ordinary
// case and not a rejected patch.
constexpr long NOT_FOUND = 404;

// The installed build a patch starts from.
struct InstalledBuild {
  // Held open from before hashing until the patch is applied, so replacing the file at the path
  // does not change the bytes being read.
  files::UniqueFd fd;
  // Size and hash come from the digest cache, and a patch header must name both exactly.
  std::uint64_t size = 0;
  std::string sha256;
};

// An empty result means "use the full build"; the reason goes out as a progress event because the
// caller gets no error to show.
std::optional<StagedFirmware> fall_back(const ProgressSink& progress, std::string_view binary,
                                        const std::string& why) {
  emit_phase(progress, binary, PipelinePhase::patch_rejected, {why});
  return std::nullopt;
}

// Nothing when no regular file is installed; an error when one is there
// but cannot be read.
Expected<std::optional<InstalledBuild>> open_installed(const std::filesystem::path& path,
                                                       files::FileDigestCache& digests) {
  // Opened before it is hashed: a file put there in between gives a patch
  // result that fails its sha256, never a wrong build.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, since building the message could overwrite errno.
    const int error = errno;
    // Only a missing file counts as nothing installed at this point. A symbolic link, which
    // O_NOFOLLOW refuses with ELOOP, takes the error path.
    if (error == ENOENT) return std::nullopt;
    return errno_error(error).with_context("cannot read the installed build " + display_path(path));
  }
  auto facts = digests.facts(path);
  if (!facts) return std::move(facts).error().with_context("cannot read the installed build " + display_path(path));
  if (!*facts) return std::nullopt;
  return InstalledBuild{std::move(fd), (*facts)->size_bytes, std::move((*facts)->sha256)};
}

// Needed before each pass over the patch, because the download and the header read may leave the
// offset elsewhere. lseek returns the new offset, so 0 is its one good result here.
Expected<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return errno_error(errno);
  return {};
}

// The checks a patch's header must pass before anything is written.
Expected<patch::PatchHeader> check_header(int patch_fd, const InstalledBuild& installed,
                                          const DownloadSettings& settings, const std::filesystem::path& bin_dir) {
  if (auto rewound = rewind(patch_fd); !rewound) return std::move(rewound).error().with_context("cannot read it");
  auto header = patch::read_patch_header(patch_fd);
  if (!header) return std::move(header).error().with_context("not a usable patch");
  // A patch copies parts of its base, so applied to any other file it could not give the intended
  // build.
  if (header->base_sha256 != installed.sha256 || header->base_size != installed.size) {
    return Error("made for another build (sha256 " + header->base_sha256 + "), not the installed one");
  }
  // The size is the patch's own claim, so it is held to the same limit as a download before any
  // space is used for it.
  if (header->result_size > settings.max_object_bytes) {
    return Error("its build of " + std::to_string(header->result_size) + " bytes is larger than the size limit of " +
                 std::to_string(settings.max_object_bytes) + " bytes");
  }
  auto free = settings.free_space ? settings.free_space(bin_dir) : platform::free_space(bin_dir);
  // Free space that cannot be determined does not block the patch. The patch file already lies in
  // this directory, so its own share is no longer counted as free. A result of exactly the free
  // size passes; one byte more is refused.
  if (free && header->result_size > *free) {
    return Error("not enough free space in " + display_path(bin_dir) + " for its build: " +
                 std::to_string(header->result_size) + " bytes needed, " + std::to_string(*free) + " bytes free");
  }
  return header;
}

Expected<void> check_elf(int fd) {
  char start[4] = {};
  // pread leaves the descriptor's offset alone. A file of fewer than four bytes gives a shorter
  // view, so only bytes really read are compared.
  const ssize_t read = ::pread(fd, start, sizeof start, 0);
  if (read < 0) return errno_error(errno).with_context("cannot read its build");
  if (!starts_with_elf_signature(std::string_view(start, static_cast<std::size_t>(read)))) {
    return Error("its build does not look like an ELF binary");
  }
  return {};
}

// Applies the downloaded patch to the installed build into a fresh staging
// file and checks what came out; the staging file is removed on failure.
Expected<StagedFirmware> apply_into_staging(const PatchSource& source, const InstalledBuild& installed,
                                            int patch_fd, const DownloadSettings& settings,
                                            FirmwareSignatureCheck& signature_check, const ListedPatch* listed) {
  auto header = check_header(patch_fd, installed, settings, source.bin_dir);
  if (!header) return std::move(header).error();
  // With a listed patch, the header must promise exactly the published hash and size. Without one
  // there is nothing to compare with, and the signature check further down still applies.
  if (listed != nullptr &&
      (header->result_sha256 != listed->result_sha256 || header->result_size != listed->result_size)) {
    return Error("it makes build " + header->result_sha256.substr(0, 12) + ", not the published " +
                 listed->result_sha256.substr(0, 12));
  }

  const std::filesystem::path path = new_staging_path(source.bin_dir, source.binary);
  // The returned object owns the staging file, so each early return below also disposes of what
  // was written so far.
  auto created = platform::StagingFile::create(path);
  if (!created) return std::move(created).error().with_context("write staging " + display_path(path));
  platform::StagingFile& staging = **created;

  // The header check has already read from this descriptor, and applying needs the patch from its
  // first byte.
  if (auto rewound = rewind(patch_fd); !rewound) return std::move(rewound).error().with_context("cannot read it");
  auto applied = patch::apply_patch(installed.fd.get(), patch_fd, staging.fd());
  if (!applied) return std::move(applied).error().with_context("cannot apply it");
  // The library checks the result against the header it read; this is the
  // header checked above, or the build could be another one.
  if (applied->result_sha256 != header->result_sha256 || applied->result_size != header->result_size) {
    return Error("its header changed while it was applied");
  }
  // Measures the file itself instead of relying on the size reported by the patch step.
  struct stat staged_stat {};
  if (::fstat(staging.fd(), &staged_stat) != 0) return errno_error(errno).with_context("cannot read its build");
  if (static_cast<std::uint64_t>(staged_stat.st_size) != header->result_size) {
    return Error("its build has " + std::to_string(staged_stat.st_size) + " bytes, not the " +
                 std::to_string(header->result_size) + " its header names");
  }
  if (auto elf = check_elf(staging.fd()); !elf) return elf.error();
  // The order matters: the content is finished first, the signature is checked through the
  // descriptor while it is still open, and only then is the file closed.
  if (auto flushed = staging.finish(); !flushed) {
    return std::move(flushed).error().with_context("write staging " + display_path(path));
  }
  const std::string shown_url = url::without_password(source.object_url);
  // Checked under the full object's URL and name, not the patch's, so the rebuilt file has to
  // satisfy the signature published for the full build.
  if (auto signed_by = signature_check.check(staging.fd(), header->result_size, source.object_url, shown_url,
                                             source.object_name);
      !signed_by) {
    return std::move(signed_by).error();
  }
  if (auto closed = staging.close(); !closed) {
    return std::move(closed).error().with_context("write staging " + display_path(path));
  }
  return StagedFirmware{path, header->result_size};
}

}  // namespace

// There are three outcomes: a staged file, no value when the full build should be fetched instead,
// or an error that a full download would meet as well. received_bytes is added to, not set, so the
// caller can keep one total over the patch and whatever follows it.
Expected<std::optional<StagedFirmware>> stage_from_patch(const PatchSource& source, const DownloadSettings& settings,
                                                         files::FileDigestCache& digests,
                                                         FirmwareSignatureCheck& signature_check,
                                                         const ProgressSink& progress,
                                                         const platform::DownloadProgress& download,
                                                         std::uint64_t& received_bytes, const ListedPatch* listed) {
  const std::string_view binary = source.binary;
  auto installed = open_installed(source.bin_dir / std::string(binary), digests);
  // A build that is there but unreadable is reported, whereas a missing one on the next line is
  // passed over without an event.
  if (!installed) return fall_back(progress, binary, installed.error().one_line());
  if (!*installed) return std::nullopt;  // nothing to patch: the full build, as always

  // Plain concatenation, as for the full object.
  auto patch_url = url::parse(listed == nullptr
                                  ? source.base_url + patch::patch_object_name(binary, (*installed)->sha256)
                                  : listed->url);
  if (!patch_url) return fall_back(progress, binary, "no valid patch URL: " + patch_url.error().one_line());
  // Events and messages use this form without the password; the download itself uses the complete
  // URL.
  const std::string shown_patch_url = url::without_password(patch_url->href());
  emit_phase(progress, binary, PipelinePhase::download_patch, {shown_patch_url});

  // The full object's signature is what the patched build must pass: it is
  // fetched and checked first, as for the full object, and a refusal here
  // would refuse the full object as well.
  if (auto early = signature_check.check_before_download(source.object_url, url::without_password(source.object_url),
                                                         source.object_name);
      !early) {
    return std::move(early).error();
  }

  // The patch is not an ELF file, and the signature covers the build it makes, so the ELF test is
  // off and no observer hashes its bytes. Its name is a staging name plus the patch suffix, which
  // lets remove_stale_staging find it after a killed run.
  const ObjectDownload object{
      .binary = binary,
      .url = patch_url->href(),
      .shown_url = shown_patch_url,
      .path = new_staging_path(source.bin_dir, binary).string() + std::string(PATCH_FILE_SUFFIX),
      .elf = false,
      .observer = nullptr,
      .verify_time = certificate_time(settings, binary, progress)};
  DownloadedObject fetched = download_object(object, source.bin_dir, settings, progress, download);
  // Counted before the outcome is looked at, because bytes of a failed or rejected patch were
  // still transferred.
  received_bytes += fetched.received_bytes;
  if (!fetched.file) {
    if (fetched.status == NOT_FOUND) {
      emit_phase(progress, binary, PipelinePhase::no_patch, {(*installed)->sha256});
      return std::nullopt;
    }
    return fall_back(progress, binary, fetched.file.error().one_line());
  }
  // The patch file goes when this returns, whatever the outcome.
  const std::unique_ptr<platform::StagingFile> patch_file = std::move(*fetched.file);

  auto staged = apply_into_staging(source, **installed, patch_file->fd(), settings, signature_check, listed);
  // Even a failed signature over the rebuilt file ends here as a fallback, not as an error.
  if (!staged) return fall_back(progress, binary, staged.error().one_line());
  // Reports the size of the rebuilt firmware, not of the patch, just as a full download does in
  // this phase.
  emit_phase(progress, binary, PipelinePhase::stage, {std::to_string(staged->bytes), display_path(staged->path)});
  return std::optional<StagedFirmware>(std::move(*staged));
}

}  // namespace orvex::engine
