/*
 * Builds the text of a signature file in memory from an unlocked key, the file's bytes and two
 * comments. The file is hashed, the hash is signed, and that signature is signed again together
 * with the trusted comment, so the second signing depends on the first. The result is returned as
 * a string or an error; nothing is written to disk here.
 */
#include "signing/minisign_signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "minisign/minisign_text.hpp"

namespace orvex::signing {

namespace {

constexpr std::string_view PREHASHED_ALGORITHM = "ED";

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the NUL: 64 bytes give 88 characters plus one, so 89 shrinks to 88.
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace

Expected<std::string> sign_minisign_prehashed(const MinisignSecretKey& key, std::string_view file,
                                              std::string_view trusted_comment, std::string_view untrusted_comment) {
  // A line break inside a comment would add a line and shift the ones a reader finds by position.
  // Empty comments pass.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos ||
      untrusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    return Error("a comment must be one line");
  }
  if (auto ready = minisign::sodium_ready(); !ready) return std::move(ready).error();

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes_of(file), file.size(), nullptr, 0);

  // The signature line: algorithm, key id, signature of the hash.
  std::vector<std::uint8_t> line(PREHASHED_ALGORITHM.begin(), PREHASHED_ALGORITHM.end());
  line.insert(line.end(), key.key_id().begin(), key.key_id().end());
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.secret().data());
  line.insert(line.end(), signature.begin(), signature.end());

  // The global signature covers the signature and the trusted comment, so
  // the comment cannot be changed or moved to another file's signature.
  std::vector<std::uint8_t> global_data(signature.begin(), signature.end());
  // Only the comment's own text is signed, without the "trusted comment: " label that is put in
  // front of it below.
  global_data.insert(global_data.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_data.data(), global_data.size(), key.secret().data());

  std::string text = "untrusted comment: ";
  text.append(untrusted_comment).append("\n");
  // This line carries the algorithm and key id before the signature; the last line is the bare
  // 64-byte global signature.
  text += base64(line) + "\n";
  text.append("trusted comment: ").append(trusted_comment).append("\n");
  text += base64(global) + "\n";
  return text;
}

}  // namespace orvex::signing
