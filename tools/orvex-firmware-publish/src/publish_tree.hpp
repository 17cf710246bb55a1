#pragma once

#include <cstdint>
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
//   builds/NAME/<sha256>.firmware        every build of the window, the latest too:
//                                        the bases of the patches, and the objects
//                                        the index names
//   builds/NAME/history                  the earlier builds' sha256s, newest first
//   patches/NAME/<base>-<new>.patch      the patches again, under names that no
//                                        other bytes ever get (the index names them;
//                                        ".v2.patch" for format 2)
//   builds/.lock                         held by the publisher while it writes
//   release.json, release.json.minisig   the index of every binary's build, signed
// Devices with the index ask for it first and then for the files it names;
// the others ask only for the first three by name. Nothing is ever listed.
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
  [[nodiscard]] std::filesystem::path patches_dir(std::string_view binary) const;
  // patches/NAME/<base>-<new>.patch for a format 1 patch, and
  // <base>-<new>.v<N>.patch for format N: a patch made again in another
  // format never takes the name of one a cache may hold.
  [[nodiscard]] std::filesystem::path addressed_patch(std::string_view binary, std::string_view base_sha256,
                                                      std::string_view result_sha256,
                                                      std::uint32_t format_version) const;
  [[nodiscard]] std::filesystem::path index_file() const;
  [[nodiscard]] std::filesystem::path index_signature() const;
  // `path` (one of the above) relative to the tree, as the index names it.
  [[nodiscard]] std::string relative(const std::filesystem::path& path) const;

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

// "<binary>-latest.firmware": the catalogue's object name.
[[nodiscard]] std::string latest_object_name(std::string_view binary);

// 64 lower-case hex digits.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

}  // namespace orvex::publish
