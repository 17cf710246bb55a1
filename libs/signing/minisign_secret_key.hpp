#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "minisign/minisign.hpp"
#include "signing/secret_bytes.hpp"

// minisign's secret key files, as `minisign -G` writes them: with a password
// (the key encrypted with a stream from scrypt, libsodium's
// crypto_pwhash_scryptsalsa208sha256, and a BLAKE2b-256 checksum that tells a
// wrong password) or without one (`minisign -G -W`).
namespace orvex::signing {

// An unlocked Ed25519 secret key; the key itself stays in secret memory and
// is zeroed when this goes.
class MinisignSecretKey {
 public:
  [[nodiscard]] const minisign::MinisignKeyId& key_id() const { return key_id_; }
  // The matching public key (the second half of libsodium's secret key).
  [[nodiscard]] minisign::MinisignPublicKey public_key() const;
  // libsodium's 64-byte Ed25519 secret key (seed and public key).
  [[nodiscard]] std::span<const std::uint8_t> secret() const { return secret_.bytes(); }

 private:
  friend Expected<MinisignSecretKey> parse_minisign_secret_key(std::string_view,
                                                               const std::function<Expected<SecretBytes>()>&);
  MinisignSecretKey(minisign::MinisignKeyId key_id, SecretBytes secret) : key_id_(key_id), secret_(std::move(secret)) {}

  minisign::MinisignKeyId key_id_{};
  SecretBytes secret_;
};

// Asked for the password only when the key is encrypted.
using MinisignPasswordSource = std::function<Expected<SecretBytes>()>;

// A secret key file's text: an "untrusted comment: " line and the key line.
// A wrong password is the error "wrong password"; a damaged key says what is
// wrong with it.
[[nodiscard]] Expected<MinisignSecretKey> parse_minisign_secret_key(std::string_view text,
                                                                    const MinisignPasswordSource& password);

// Reads the key file at `path` (into secret memory) and unlocks it; errors
// name the file.
[[nodiscard]] Expected<MinisignSecretKey> read_minisign_secret_key(const std::string& path,
                                                                   const MinisignPasswordSource& password);

}  // namespace orvex::signing
