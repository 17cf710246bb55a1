#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::engine {

// The updater's own small files about the binaries it manages (swaps in
// progress, installed signature times, the last update of each binary), in
// the state directory. Every file is written atomically (a fresh file,
// flushed, renamed over the old one, the directory flushed) and read back
// as untrusted input.
class StateStore {
 public:
  explicit StateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // Creates the directory (mode 0750) when it is missing and checks that
  // files can be made in it; an error names the directory. Hidden files
  // that writers cut off by a crash left are removed.
  // Another run creating it at the same time is no error.
  [[nodiscard]] Expected<void> prepare() const;

  // Whether prepare() would succeed, without creating anything; the error
  // is the one prepare() would give.
  [[nodiscard]] Expected<void> usable() const;

  // The file's text; nothing when it does not exist. A file that cannot be
  // read, or is larger than any file written here, is an error naming it.
  [[nodiscard]] Expected<std::optional<std::string>> read(std::string_view name) const;

  // Replaces the file's text, durably.
  [[nodiscard]] Expected<void> write(std::string_view name, std::string_view text) const;

  // Removes the file, durably; a file that is not there is no error.
  [[nodiscard]] Expected<void> remove(std::string_view name) const;

  // The path of a file, for messages.
  [[nodiscard]] std::filesystem::path path_of(std::string_view name) const { return dir_ / std::string(name); }

 private:
  // The directory without a trailing '/'.
  [[nodiscard]] std::filesystem::path dir_itself() const;
  [[nodiscard]] Expected<void> check_existing() const;

  std::filesystem::path dir_;
};

}  // namespace orvex::engine
