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

// `minisign -G` with `password` typed twice: the secret key encrypted as the
// tool does it, with its scrypt limits (about 1 GiB and seconds of work).
[[nodiscard]] MinisignKeyPair make_minisign_key_pair_with_password(const std::filesystem::path& dir,
                                                                   std::string_view name, std::string_view password);

// The secret key of `keys` (made without a password) encrypted with
// `password` exactly as minisign's format says, but with small scrypt
// limits, so tests of passwords take milliseconds; written to dir/name.sec
// beside a copy of the public key.
[[nodiscard]] MinisignKeyPair encrypt_minisign_key_pair(const MinisignKeyPair& keys, const std::filesystem::path& dir,
                                                        std::string_view name, std::string_view password);

// `minisign -V -p public_key -m file -x signature`: whether the tool accepts
// the signature; its output goes to `output` when given.
[[nodiscard]] bool minisign_verifies(const std::filesystem::path& public_key, const std::filesystem::path& file,
                                     const std::filesystem::path& signature, std::string* output = nullptr);

struct MinisignSignOptions {
  bool legacy = false;                          // -l: "Ed" over the file itself
  std::optional<std::string> trusted_comment;   // -t; minisign's own otherwise
  std::optional<std::filesystem::path> output;  // -x; file + ".minisig" otherwise
};

// `minisign -S`: signs `file` with the key pair's secret key.
void minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                   const MinisignSignOptions& options = {});

}  // namespace orvex::testing
