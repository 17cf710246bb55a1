#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Key pairs and signatures made by the real `minisign` tool, so the tests
// check our reading of its files against the tool itself.
namespace orvex::testing {

struct MinisignKeyPair {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;

  // The key id as minisign prints it, from the public key file's comment.
  [[nodiscard]] std::string key_id() const;
  // The public key file's second line: the key itself.
  [[nodiscard]] std::string key_line() const;
};

// `minisign -G -W`: an unencrypted key pair, dir/name.pub and dir/name.sec.
[[nodiscard]] MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& dir, std::string_view name);

struct MinisignSignOptions {
  bool legacy = false;                          // -l: "Ed" over the file itself
  std::optional<std::string> trusted_comment;   // -t; minisign's own otherwise
  std::optional<std::filesystem::path> output;  // -x; file + ".minisig" otherwise
};

// `minisign -S`: signs `file` with the key pair's secret key.
void minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                   const MinisignSignOptions& options = {});

}  // namespace orvex::testing
