#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/pipeline/release_check.hpp"
#include "engine/pipeline/release_fetch.hpp"
#include "engine/progress.hpp"
#include "engine/records/release_record.hpp"
#include "engine/update_settings.hpp"
#include "files/file_digest.hpp"
#include "minisign/minisign.hpp"

namespace orvex::engine {

// What one plan learns once and uses for each of its targets: the accepted
// index, the machine id, and what the plan saw so far (the check record).
// Used by one plan at a time.
class ReleaseSession {
 public:
  // The accepted index for `base_url`, fetched at the first call for it.
  [[nodiscard]] Expected<const AcceptedRelease*> index(const std::string& base_url,
                                                       std::span<const minisign::MinisignPublicKey> keys,
                                                       const UpdateSettings& settings, std::string_view binary,
                                                       const ProgressSink& progress);

  // The machine id, read at the first call; null when it cannot be read,
  // and then `why()` says why.
  [[nodiscard]] const std::string* machine_id(const std::filesystem::path& path);
  [[nodiscard]] const std::string& why_no_machine_id() const { return why_no_machine_id_; }

  // Adds what became of `binary` to the check record and writes it; a
  // record that cannot be written changes nothing in the update. Once this
  // session has written the record, an entry that stays as it was is not
  // written again (the file already holds those bytes).
  void note(const UpdateSettings& settings, std::string_view binary, const ReleaseDecision& decision);

 private:
  std::string base_url_;
  std::optional<AcceptedRelease> accepted_;
  bool machine_id_read_ = false;
  std::optional<std::string> machine_id_;
  std::string why_no_machine_id_;
  ReleaseCheck check_;
  // Whether the file holds check_ as it is now (written since the index).
  bool check_written_ = false;
};

// What a release update fetches for one binary.
struct ReleaseFetch {
  PublishedBuild build;
  std::string object_url;
  // The patch the index lists from the installed build, and its URL.
  std::optional<PublishedPatch> patch;
  std::string patch_url;
};

// Decides one target of a plan with the release index on, under the
// binary's lock: gets the index (the plan's session, or fetched now), hashes
// the installed file and reports "unchanged", "not_published" or
// "held_back" (nothing then: the target is done, nothing fetched or
// stopped), else says what to fetch. An index that cannot be had or is
// refused is the target's error.
[[nodiscard]] Expected<std::optional<ReleaseFetch>> plan_release_target(
    std::string_view binary, const std::string& base_url, std::span<const minisign::MinisignPublicKey> keys,
    const UpdateSettings& settings, const ProgressSink& progress);

// The installed file's sha256, nothing when no file is installed.
[[nodiscard]] Expected<std::optional<std::string>> installed_sha256(const std::filesystem::path& bin_dir,
                                                                    std::string_view binary,
                                                                    files::FileDigestCache& digests);

}  // namespace orvex::engine
