/*
 * Writes, removes and checks single files of the publish tree, and builds the two comments of a
 * signature. signature_comment and signature_is_current share the field constants, so what the
 * first builds the second recognises; changing a constant makes signatures already in a tree count
 * as not current.
 */
#include "tree_files.hpp"

#include <sys/stat.h>

#include <span>

#include "files/durable_file.hpp"
#include "new_build.hpp"
#include "publish_tree.hpp"

namespace orvex::publish {

namespace {

constexpr mode_t FILE_MODE = 0644;
constexpr std::string_view TIMESTAMP_FIELD = "timestamp:";
constexpr std::string_view FILE_FIELD = "\tfile:";
constexpr std::string_view UNTRUSTED_COMMENT = "signature from orvex-firmware-publish, key ";
// A signature file is a few hundred bytes.
constexpr std::uint64_t MAX_SIGNATURE_BYTES = 4096;

}  // namespace

bool is_present(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present. A status that
  // cannot be read counts as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

Expected<void> write_tree_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = files::replace_file(path.parent_path(), path.filename().string(), bytes, FILE_MODE);
      !written) {
    return std::move(written).error().with_context("cannot write " + files::display_path(path));
  }
  return {};
}

Expected<void> remove_tree_file(const std::filesystem::path& path) {
  std::error_code error;
  // remove returns false both for a missing file and for a failure; only the failure sets the
  // error.
  if (!std::filesystem::remove(path, error) && error) {
    return Error(error.message()).with_context("cannot remove " + files::display_path(path));
  }
  return {};
}

std::string signature_comment(std::string_view object_name, std::uint64_t unix_seconds) {
  return std::string(TIMESTAMP_FIELD) + std::to_string(unix_seconds) + std::string(FILE_FIELD) +
         std::string(object_name);
}

std::string untrusted_comment(const signing::MinisignSecretKey& key) {
  return std::string(UNTRUSTED_COMMENT) + minisign::minisign_key_id_hex(key.key_id());
}

bool signature_is_current(const std::filesystem::path& path, std::string_view object_name, std::string_view bytes,
                          const minisign::MinisignPublicKey& signer) {
  auto text = read_whole_file(path.string(), MAX_SIGNATURE_BYTES);
  if (!text) return false;
  auto signature = minisign::parse_minisign_signature(*text);
  // A signature of another minisign algorithm is not current, even if it would verify.
  if (!signature || signature->algorithm != minisign::MinisignAlgorithm::ed25519_blake2b512) return false;
  std::string_view comment = signature->trusted_comment;
  if (!comment.starts_with(TIMESTAMP_FIELD)) return false;
  comment.remove_prefix(TIMESTAMP_FIELD.size());
  const std::size_t digits = comment.find_first_not_of("0123456789");
  // At least one digit is needed, and something after the digits. In "timestamp:17\tfile:a" the
  // digits end at 2, which leaves "\tfile:a" to compare.
  if (digits == 0 || digits == std::string_view::npos) return false;
  if (comment.substr(digits) != std::string(FILE_FIELD) + std::string(object_name)) return false;
  return bool(minisign::verify_minisign_signature(bytes, *signature, std::span(&signer, 1)));
}

}  // namespace orvex::publish
