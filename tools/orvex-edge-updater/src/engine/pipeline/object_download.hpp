#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"
#include "platform/https_client.hpp"
#include "platform/staging_file.hpp"

namespace orvex::engine {

// One object to fetch into a file of its own beside the installed binaries.
struct ObjectDownload {
  // The binary whose update fetches it, for progress events.
  std::string_view binary;
  std::string url;
  // The URL as texts show it (without its password).
  std::string shown_url;
  // The file the body goes to, created fresh once the first bytes are in.
  std::filesystem::path path;
  // The body must begin with the ELF signature (a firmware build), checked
  // before the file is created.
  bool elf = true;
  // Sees the bytes as they are written to the file; may be null.
  platform::BodyObserver* observer = nullptr;
  // When set, certificates are checked as at this time.
  std::optional<std::time_t> verify_time;
};

// How a download ended.
struct DownloadedObject {
  // The complete body, flushed, in its file (still open for reading and
  // writing; removed when this goes unless closed), or why there is none.
  Expected<std::unique_ptr<platform::StagingFile>> file = Error("not run");
  // Body bytes that came over the air, every request included.
  std::uint64_t received_bytes = 0;
  // The HTTP status of the last response (0: none), e.g. to tell an
  // object that is not there (404) from other failures.
  long status = 0;
};

// Fetches `object` with everything a firmware object gets: the size limit
// and the free space of `bin_dir` checked against an announced size, the
// rate limit, and, with retries, a body cut off continued where it stopped
// (each retry a "download_retry" event). `download` hears the bytes as they
// arrive. On failure nothing is left at `object.path`.
[[nodiscard]] DownloadedObject download_object(const ObjectDownload& object, const std::filesystem::path& bin_dir,
                                               const DownloadSettings& settings, const ProgressSink& progress,
                                               const platform::DownloadProgress& download);

// A clock reading earlier than the program's build is wrong for certain:
// then the build time, to check certificates as at it, and a
// "download_clock" event says so.
[[nodiscard]] std::optional<std::time_t> certificate_time(const DownloadSettings& settings, std::string_view binary,
                                                          const ProgressSink& progress);

}  // namespace orvex::engine
