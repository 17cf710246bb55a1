/*
 * Maps a binary's name and sha256s to the places of its files under one directory, and reads and
 * writes the list of earlier builds kept there. The path methods join names onto dir_ without
 * looking whether the file exists. is_temporary and patch_base go the other way, from a file name
 * to what it stands for. read_history and write_history share one text form, a sha256 to a line,
 * and must change together.
 */
#include "publish_tree.hpp"

#include <sys/stat.h>

#include "catalogue/catalogue.hpp"
#include "files/durable_file.hpp"
#include "new_build.hpp"
#include "patch/patch.hpp"
#include "release_index.hpp"
#include "tree_files.hpp"

namespace orvex::publish {

namespace {

constexpr std::string_view BUILDS = "builds";
constexpr std::string_view HISTORY = "history";
constexpr std::string_view PATCHES = "patches";
constexpr std::string_view PATCH_SUFFIX = ".patch";
constexpr std::string_view LOCK = ".lock";
constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";
constexpr std::string_view BUILD_SUFFIX = ".firmware";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
// A history lists a handful of builds.
constexpr std::uint64_t MAX_HISTORY_BYTES = 64 * 1024;

}  // namespace

// The catalogue's object name wins where the binary has an entry; another name falls back to the
// pattern, so "cam" gives "cam-latest.firmware".
std::string latest_object_name(std::string_view binary) {
  const catalogue::CatalogueEntry* entry = catalogue::find_catalogue_entry(binary);
  return entry != nullptr ? std::string(entry->object) : std::string(binary) + "-latest.firmware";
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::filesystem::path PublishTree::latest_object(std::string_view binary) const { return dir_ / latest_object_name(binary); }

std::filesystem::path PublishTree::latest_signature(std::string_view binary) const {
  return dir_ / (latest_object_name(binary) + std::string(SIGNATURE_SUFFIX));
}

std::filesystem::path PublishTree::patch(std::string_view binary, std::string_view base_sha256) const {
  return dir_ / patch::patch_object_name(binary, base_sha256);
}

std::filesystem::path PublishTree::builds_dir(std::string_view binary) const {
  return dir_ / BUILDS / std::string(binary);
}

std::filesystem::path PublishTree::kept_build(std::string_view binary, std::string_view sha256) const {
  return builds_dir(binary) / (std::string(sha256) + std::string(BUILD_SUFFIX));
}

std::filesystem::path PublishTree::history(std::string_view binary) const { return builds_dir(binary) / HISTORY; }

std::filesystem::path PublishTree::lock_file() const { return dir_ / BUILDS / LOCK; }

std::filesystem::path PublishTree::patches_dir(std::string_view binary) const {
  return dir_ / PATCHES / std::string(binary);
}

std::filesystem::path PublishTree::addressed_patch(std::string_view binary, std::string_view base_sha256,
                                                   std::string_view result_sha256,
                                                   std::uint32_t format_version) const {
  // For base B and result R, format 1 gives B-R.patch and format 2 gives B-R.v2.patch.
  std::string name = std::string(base_sha256) + "-" + std::string(result_sha256);
  if (format_version != 1) name += ".v" + std::to_string(format_version);
  return patches_dir(binary) / (name + std::string(PATCH_SUFFIX));
}

std::filesystem::path PublishTree::index_file() const { return dir_ / INDEX_FILE; }

std::filesystem::path PublishTree::index_signature() const {
  return dir_ / (std::string(INDEX_FILE) + std::string(SIGNATURE_SUFFIX));
}

std::string PublishTree::relative(const std::filesystem::path& path) const {
  // Works on the path text alone, so the file need not exist yet. generic_string gives forward
  // slashes, which the index reader demands between names.
  return path.lexically_relative(dir_).generic_string();
}

bool PublishTree::is_temporary(std::string_view file_name) {
  // The size test asks for at least one character between the dot and the suffix: ".a.tmp" passes,
  // "..tmp" does not.
  const bool fixed_name = file_name.size() > 1 + TEMPORARY_SUFFIX.size() && file_name.starts_with('.') &&
                          file_name.ends_with(TEMPORARY_SUFFIX) && file_name != LOCK;
  return fixed_name || files::is_stale_writer_file(file_name);
}

std::string PublishTree::patch_base(std::string_view binary, std::string_view file_name) {
  // The name patch_object_name gives, with the sha256 cut out of it.
  const std::string sample = patch::patch_object_name(binary, std::string(64, '0'));
  // The place of the zeros splits the sample into a prefix and a suffix, so the pattern itself
  // stays defined in patch_object_name alone.
  const std::size_t at = sample.find(std::string(64, '0'));
  // Equal sizes are tested first, so that at + 64 lies within file_name; substr throws when it
  // starts past the end.
  if (file_name.size() != sample.size() || file_name.substr(0, at) != std::string_view(sample).substr(0, at) ||
      file_name.substr(at + 64) != std::string_view(sample).substr(at + 64)) {
    return {};
  }
  const std::string_view base = file_name.substr(at, 64);
  return is_sha256_hex(base) ? std::string(base) : std::string();
}

Expected<std::vector<std::string>> PublishTree::read_history(std::string_view binary) const {
  const std::filesystem::path path = history(binary);
  const std::string context = "damaged history " + files::display_path(path);
  std::error_code error;
  // symlink_status does not follow links, so a dangling link goes on to the read instead of
  // passing for an empty history.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::vector<std::string>();
  auto text = read_whole_file(path.string(), MAX_HISTORY_BYTES);
  if (!text) return std::move(text).error().with_context("cannot read history " + files::display_path(path));
  std::vector<std::string> builds;
  // `rest` is a view into *text that loses one line per round. An empty file gives an empty list.
  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    // The final line needs its line feed too: without it the text may have been cut short, so even
    // 64 good digits are refused.
    if (end == std::string_view::npos) return Error("line " + std::to_string(number) + " is not ended").with_context(context);
    const std::string_view line = rest.substr(0, end);
    if (!is_sha256_hex(line)) return Error("line " + std::to_string(number) + " is not a sha256").with_context(context);
    builds.emplace_back(line);
    rest.remove_prefix(end + 1);
  }
  return builds;
}

// Replaces the whole list. The last entry gets a line feed as well, since read_history refuses an
// unended line; an empty list writes an empty text, which reads back as no builds.
Expected<void> PublishTree::write_history(std::string_view binary, const std::vector<std::string>& builds) const {
  std::string text;
  for (const std::string& sha256 : builds) text += sha256 + "\n";
  return write_tree_file(history(binary), text);
}

}  // namespace orvex::publish
