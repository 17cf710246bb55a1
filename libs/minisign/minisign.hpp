#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

// minisign's public keys and signature files, and the check of a signed
// file against a set of trusted keys (Ed25519 and BLAKE2b-512 by libsodium).
namespace orvex::minisign {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  ed25519,             // "Ed": the signature covers the file itself
  ed25519_blake2b512,  // "ED": the signature covers the file's BLAKE2b-512 hash
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::ed25519_blake2b512;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", covered by the global signature.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// One key line: base64 of "Ed", the key id and the Ed25519 public key.
[[nodiscard]] Expected<MinisignPublicKey> parse_minisign_public_key(std::string_view line);

// A keys file: one or more keys, each either as minisign writes it (an
// "untrusted comment: " line, then the key line) or as a bare key line.
// Blank lines are ignored; anything else is an error naming its line. A text
// without any key is an error too.
[[nodiscard]] Expected<std::vector<MinisignPublicKey>> parse_minisign_public_keys(std::string_view text);

// A signature file: exactly the four lines minisign writes (line feeds, or
// carriage return and line feed), the last one optionally ended.
[[nodiscard]] Expected<MinisignSignature> parse_minisign_signature(std::string_view text);

// The BLAKE2b-512 hash that a prehashed ("ED") signature covers, taken of
// a file fed piece by piece as it arrives.
class MinisignPrehash {
 public:
  MinisignPrehash();
  MinisignPrehash(const MinisignPrehash&) = delete;
  MinisignPrehash& operator=(const MinisignPrehash&) = delete;
  ~MinisignPrehash();

  // Forgets everything fed so far.
  void restart();
  void update(std::string_view piece);
  // The hash of everything fed since the last restart.
  [[nodiscard]] std::array<std::uint8_t, 64> digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks `signature` over `file`, which is read in place: the key id must be
// one of `trusted`, the signature must verify over the file (or its hash),
// and the global signature over the signature and the trusted comment.
// `prehash`, when given, must have been fed exactly `file`; a prehashed
// signature then uses its hash instead of hashing the file again.
[[nodiscard]] Expected<void> verify_minisign_signature(std::string_view file, const MinisignSignature& signature,
                                                       std::span<const MinisignPublicKey> trusted,
                                                       const MinisignPrehash* prehash = nullptr);

// Checks only what needs no file: the key id must be one of `trusted` and
// the global signature must hold over the signature and the trusted comment,
// so that the comment can be believed before the file has arrived.
[[nodiscard]] Expected<void> verify_minisign_trusted_comment(const MinisignSignature& signature,
                                                             std::span<const MinisignPublicKey> trusted);

// A key id as minisign prints it: the 8 bytes read as a little-endian
// number, in upper-case hex without leading zeros.
[[nodiscard]] std::string minisign_key_id_hex(const MinisignKeyId& key_id);

}  // namespace orvex::minisign
