#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::files {

// The mode of an installed build and of its staging file: run by anyone,
// written by its owner only.
inline constexpr mode_t EXECUTABLE_MODE = 0755;

// Removes whatever is at `path` (a failure to remove is ignored), then
// creates it anew (never through a link), gives it mode 0755, writes `bytes`
// and flushes data and mode to disk before closing, so a later rename can
// only ever publish the complete, runnable file. A failed write removes
// what it wrote.
[[nodiscard]] Expected<void> write_staging_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `directory`/`name` with a file holding `text` (mode `mode`), so
// that a reader only ever sees the old file or the whole new one, even after
// a power cut: the text goes to a hidden file of this writer's own (named
// for the process, the thread and a count, created exclusively, never
// through a link), is flushed, renamed over the name, and the directory is
// flushed. Writers in other threads or processes never share that file, so
// concurrent replacements all succeed and the last rename wins. A failure
// removes the hidden file; hidden files of this name that dead writers left
// are removed first.
[[nodiscard]] Expected<void> replace_file(const std::filesystem::path& directory, std::string_view name,
                                          std::string_view text, mode_t mode);

// Whether `file_name` is a hidden file of replace_file's whose writer (that
// process's thread) is no longer alive: what a crash or power cut left.
[[nodiscard]] bool is_stale_writer_file(std::string_view file_name);

// Removes the stale hidden files of replace_file for `name` in `directory`
// (replace_file does this itself before it writes); files of writers still
// alive, and every other name, are left alone. Failures are ignored.
void remove_stale_writer_files(const std::filesystem::path& directory, std::string_view name);

// The same for every name, in a directory this program alone writes.
void remove_all_stale_writer_files(const std::filesystem::path& directory);

// Creates `directory` and its missing parents, and flushes each new
// directory's entry into its parent.
[[nodiscard]] Expected<void> create_directories_durably(const std::filesystem::path& directory);

// Renames `from` over `to` in one step (both in the same directory).
[[nodiscard]] Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries to disk, making a rename inside it durable.
[[nodiscard]] Expected<void> sync_directory(const std::filesystem::path& directory);

// Flushes a file's data and metadata (such as a new mode) to disk.
[[nodiscard]] Expected<void> sync_file(const std::filesystem::path& path);

// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

}  // namespace orvex::files
