#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace orvex::publish {

// The tree a firmware server serves at its base URL's path, and where each
// of its files lives:
//   NAME-latest.firmware                 the latest build (what devices fetch)
//   NAME-latest.firmware.minisig         its signature (with a key)
//   NAME-latest.from-<sha256>.patch      from an earlier build to the latest
//   builds/NAME/<sha256>.firmware        the earlier builds the patches start from
//   builds/NAME/history                  their sha256s, newest first
//   builds/.lock                         held by the publisher while it writes
// Devices ask only for the first three by name; nothing is ever listed.
class PublishTree {
 public:
  explicit PublishTree(std::filesystem::path dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path latest_object(std::string_view binary) const;
  [[nodiscard]] std::filesystem::path latest_signature(std::string_view binary) const;
  [[nodiscard]] std::filesystem::path patch(std::string_view binary, std::string_view base_sha256) const;
  [[nodiscard]] std::filesystem::path builds_dir(std::string_view binary) const;
  [[nodiscard]] std::filesystem::path kept_build(std::string_view binary, std::string_view sha256) const;
  [[nodiscard]] std::filesystem::path history(std::string_view binary) const;
  [[nodiscard]] std::filesystem::path lock_file() const;

  // Whether `file_name` is a hidden file a publisher cut off by a crash
  // left: a writer's file of a process that is gone, or the fixed
  // ".<name>.tmp" that earlier versions wrote through.
  [[nodiscard]] static bool is_temporary(std::string_view file_name);

  // The earlier builds of `binary`, newest first; none when there is no
  // history yet. A history that is not lines of sha256s is an error naming
  // the file and the line.
  [[nodiscard]] Expected<std::vector<std::string>> read_history(std::string_view binary) const;
  [[nodiscard]] Expected<void> write_history(std::string_view binary, const std::vector<std::string>& builds) const;

  // The sha256 in a patch's file name of `binary` ("<binary>-latest.from-
  // <sha256>.patch"), or nothing for any other name.
  [[nodiscard]] static std::string patch_base(std::string_view binary, std::string_view file_name);

 private:
  std::filesystem::path dir_;
};

// Replaces the file at `path` with `bytes` (mode 0644) durably, through a
// hidden file of this writer's own beside it, so a crash leaves nothing that
// stops the next publish; an error names the file.
[[nodiscard]] Expected<void> write_tree_file(const std::filesystem::path& path, std::string_view bytes);

// "<binary>-latest.firmware": the catalogue's object name.
[[nodiscard]] std::string latest_object_name(std::string_view binary);

// 64 lower-case hex digits.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

}  // namespace orvex::publish
