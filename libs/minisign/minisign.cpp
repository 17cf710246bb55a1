/*
 * Parses minisign public keys and signatures and checks them with libsodium. Parsing decodes
 * base64 lines and insists on their exact length, so the fixed-size copies that follow stay in
 * bounds. Verification selects the trusted keys whose id matches, checks the signature over the
 * file or its BLAKE2b digest, then checks the global signature over that signature and the trusted
 * comment. MinisignPrehash builds the same digest piece by piece. A parsed signature proves
 * nothing until a verify function has succeeded.
 */
#include "minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "minisign/minisign_text.hpp"

namespace orvex::minisign {

namespace {

constexpr std::string_view UNTRUSTED_COMMENT = "untrusted comment: ";
constexpr std::string_view TRUSTED_COMMENT = "trusted comment: ";
constexpr std::string_view KEY_ALGORITHM = "Ed";
constexpr std::string_view LEGACY_ALGORITHM = "Ed";
// Differs from the legacy mark only in the case of its second letter, so comparisons must stay
// case-sensitive.
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr size_t ALGORITHM_SIZE = 2;
// Algorithm, key id, key: 2 + 8 + 32 = 42 bytes, or 56 base64 characters. A signature line has 74
// bytes, or 100 characters.
constexpr size_t KEY_LINE_BYTES = ALGORITHM_SIZE + 8 + 32;
constexpr size_t SIGNATURE_LINE_BYTES = ALGORITHM_SIZE + 8 + 64;
constexpr size_t GLOBAL_SIGNATURE_BYTES = 64;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", byte);
    out += digits;
  }
  return out;
}

// Decodes standard, padded base64 that must hold exactly `size` bytes.
Expected<std::vector<std::uint8_t>> decode_base64(std::string_view text, size_t size) {
  // An upper bound, since sodium fails when the buffer is too small: 56 characters get 45 bytes of
  // room for 42.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t decoded = 0;
  // With no characters to ignore and no end pointer, sodium refuses spaces and trailing text
  // instead of stopping at them.
  if (text.empty() || sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded,
                                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("not valid base64");
  }
  if (decoded != size) {
    return Error(std::to_string(decoded) + " bytes where " + std::to_string(size) + " are expected");
  }
  bytes.resize(size);
  return bytes;
}

// The view points into `bytes` and needs at least two of them, which the exact size check in
// decode_base64 provides.
std::string_view algorithm_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), ALGORITHM_SIZE};
}

Error unknown_algorithm(std::string_view what, const std::vector<std::uint8_t>& bytes) {
  return Error("unknown " + std::string(what) + " algorithm 0x" + hex(std::span(bytes).first(ALGORITHM_SIZE)));
}

Error at_line(size_t number, Error error) { return std::move(error).with_context("line " + std::to_string(number)); }

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

// The lines are views into `text`. A final newline adds no empty line, but a blank line does
// count: "a\nb\n" gives two lines, "a\n\n" gives "a" and "". The four-line check on signatures
// depends on this.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Expected<void> sodium_ready() {
  // Safe to call from several threads; later calls return at once.
  static const int initialised = sodium_init();
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (initialised < 0) return Error("libsodium cannot be initialised");
  return {};
}

Expected<MinisignPublicKey> parse_minisign_public_key(std::string_view line) {
  auto bytes = decode_base64(line, KEY_LINE_BYTES);
  if (!bytes) return std::move(bytes).error();
  if (algorithm_of(*bytes) != KEY_ALGORITHM) return unknown_algorithm("key", *bytes);
  MinisignPublicKey key;
  auto rest = bytes->begin() + ALGORITHM_SIZE;
  std::copy_n(rest, key.key_id.size(), key.key_id.begin());
  std::copy_n(rest + key.key_id.size(), key.key.size(), key.key.begin());
  return key;
}

Expected<std::vector<MinisignPublicKey>> parse_minisign_public_keys(std::string_view text) {
  std::vector<MinisignPublicKey> keys;
  const std::vector<std::string_view> lines = minisign_lines(text);
  // The line number of a comment still waiting for its key.
  std::optional<size_t> comment;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t number = i + 1;
    const std::string_view line = lines[i];
    // A comment must be followed directly by its key. A blank line or a second comment is reported
    // at the line of the first, where the key is missing. Keys without a comment are accepted.
    if (comment && (is_blank(line) || line.starts_with(UNTRUSTED_COMMENT))) {
      return at_line(*comment, Error("comment not followed by a key"));
    }
    if (is_blank(line)) continue;
    if (line.starts_with(UNTRUSTED_COMMENT)) {
      comment = number;
      continue;
    }
    auto key = parse_minisign_public_key(line);
    if (!key) return at_line(number, std::move(key).error().with_context("malformed public key"));
    keys.push_back(*key);
    comment.reset();
  }
  // The loop notices a lone comment only when another line follows, so one at the end of the text
  // is caught here.
  if (comment) return at_line(*comment, Error("comment not followed by a key"));
  if (keys.empty()) return Error("no public key");
  return keys;
}

Expected<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::vector<std::string_view> lines = minisign_lines(text);
  if (lines.size() != 4) return Error("expected 4 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(UNTRUSTED_COMMENT)) return at_line(1, Error("not an untrusted comment"));
  if (!lines[2].starts_with(TRUSTED_COMMENT)) return at_line(3, Error("not a trusted comment"));

  auto signature_bytes = decode_base64(lines[1], SIGNATURE_LINE_BYTES);
  if (!signature_bytes) return at_line(2, std::move(signature_bytes).error());
  MinisignSignature signature;
  const std::string_view algorithm = algorithm_of(*signature_bytes);
  if (algorithm == PREHASHED_ALGORITHM) {
    signature.algorithm = MinisignAlgorithm::ed25519_blake2b512;
  } else if (algorithm == LEGACY_ALGORITHM) {
    signature.algorithm = MinisignAlgorithm::ed25519;
  } else {
    return at_line(2, unknown_algorithm("signature", *signature_bytes));
  }
  auto rest = signature_bytes->begin() + ALGORITHM_SIZE;
  std::copy_n(rest, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(rest + signature.key_id.size(), signature.signature.size(), signature.signature.begin());

  // The global signature covers the text after the prefix, so trimming or altering it here would
  // make verification fail.
  signature.trusted_comment = lines[2].substr(TRUSTED_COMMENT.size());
  auto global = decode_base64(lines[3], GLOBAL_SIGNATURE_BYTES);
  if (!global) return at_line(4, std::move(global).error());
  std::copy_n(global->begin(), signature.global_signature.size(), signature.global_signature.begin());
  return signature;
}

struct MinisignPrehash::State {
  crypto_generichash_state hash;
};

MinisignPrehash::MinisignPrehash() : state_(std::make_unique<State>()) { restart(); }

// Defaulted here, after State is defined, because destroying the owned State needs the complete
// type.
MinisignPrehash::~MinisignPrehash() = default;

void MinisignPrehash::restart() {
  // The hash's implementation (SSE, AVX2) is picked by sodium_init.
  (void)sodium_ready();
  // No key and the full 64 bytes: the length must match the one digest() asks for and the one-shot
  // hash in verify_minisign_signature, as BLAKE2b mixes the output length into the hash.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignPrehash::update(std::string_view piece) {
  crypto_generichash_update(&state_->hash, bytes_of(piece), piece.size());
}

std::array<std::uint8_t, 64> MinisignPrehash::digest() const {
  // Finishing consumes the state; finish a copy so feeding may go on.
  State finished = *state_;
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&finished.hash, digest.data(), digest.size());
  return digest;
}

// For a prehashed signature with `prehash` given, `file` is not looked at, so the caller must have
// fed exactly the file's bytes since the last restart. A legacy signature ignores `prehash` and
// needs the whole file in `file`.
Expected<void> verify_minisign_signature(std::string_view file, const MinisignSignature& signature,
                                         std::span<const MinisignPublicKey> trusted, const MinisignPrehash* prehash) {
  std::vector<const MinisignPublicKey*> candidates;
  for (const MinisignPublicKey& key : trusted) {
    // An id is only a label and several keys may carry the same one, so all matches are collected
    // and tried.
    if (key.key_id == signature.key_id) candidates.push_back(&key);
  }
  if (candidates.empty()) return Error("unknown key id " + minisign_key_id_hex(signature.key_id));
  if (auto ready = sodium_ready(); !ready) return ready;

  // Hashed once, in place (or already while it arrived); every candidate
  // key checks the same digest.
  std::array<std::uint8_t, 64> digest{};
  std::string_view signed_data = file;
  if (signature.algorithm == MinisignAlgorithm::ed25519_blake2b512) {
    if (prehash != nullptr) {
      digest = prehash->digest();
    } else {
      crypto_generichash(digest.data(), digest.size(), bytes_of(file), file.size(), nullptr, 0);
    }
    signed_data = {reinterpret_cast<const char*>(digest.data()), digest.size()};
  }

  for (const MinisignPublicKey* key : candidates) {
    if (crypto_sign_verify_detached(signature.signature.data(), bytes_of(signed_data), signed_data.size(),
                                    key->key.data()) != 0) {
      continue;
    }
    // The signed message is the 64 raw signature bytes followed by the comment: a comment of 20
    // bytes makes 84. This ties the comment to this one signature.
    std::string global_data(signature.signature.begin(), signature.signature.end());
    global_data += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global_data), global_data.size(),
                                    key->key.data()) != 0) {
      // This key did sign the file, so a mismatch here concerns the comment or its signature; the
      // search ends instead of trying another key.
      return Error("trusted comment not authentic");
    }
    return {};
  }
  return Error("signature does not match the file");
}

// Checks the global signature alone. Success ties the comment to the signature bytes under a
// trusted key but says nothing about a file, which still needs verify_minisign_signature.
Expected<void> verify_minisign_trusted_comment(const MinisignSignature& signature,
                                               std::span<const MinisignPublicKey> trusted) {
  std::vector<const MinisignPublicKey*> candidates;
  for (const MinisignPublicKey& key : trusted) {
    if (key.key_id == signature.key_id) candidates.push_back(&key);
  }
  if (candidates.empty()) return Error("unknown key id " + minisign_key_id_hex(signature.key_id));
  if (auto ready = sodium_ready(); !ready) return ready;
  std::string global_data(signature.signature.begin(), signature.signature.end());
  global_data += signature.trusted_comment;
  for (const MinisignPublicKey* key : candidates) {
    if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global_data), global_data.size(),
                                    key->key.data()) == 0) {
      return {};
    }
  }
  return Error("trusted comment not authentic");
}

std::string minisign_key_id_hex(const MinisignKeyId& key_id) {
  std::uint64_t number = 0;
  // The id is read as a little-endian number, so its last byte comes first: 01 02 03 04 05 06 07
  // 08 gives "807060504030201".
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) number = number << 8 | *byte;
  char digits[17];
  // There is no zero padding, so high zero digits are dropped; 16 digits and the terminator fill
  // the buffer at most.
  std::snprintf(digits, sizeof digits, "%" PRIX64, number);
  return digits;
}

}  // namespace orvex::minisign
