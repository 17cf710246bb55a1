#include "signing/minisign_secret_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "files/durable_file.hpp"
#include "minisign/minisign_text.hpp"

namespace orvex::signing {

namespace {

constexpr std::string_view UNTRUSTED_COMMENT = "untrusted comment: ";
constexpr std::string_view SIGNATURE_ALGORITHM = "Ed";
constexpr std::string_view SCRYPT = "Sc";
// The length is given because a string_view made from the bare literal would stop at its first
// zero byte and be empty.
constexpr std::string_view NO_KDF{"\0\0", 2};
constexpr std::string_view BLAKE2B = "B2";

// The key line's bytes: three 2-byte algorithm names, the scrypt salt and
// limits (little-endian), then the part the password protects.
constexpr std::size_t SALT_OFFSET = 6;
constexpr std::size_t SALT_BYTES = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t OPSLIMIT_OFFSET = SALT_OFFSET + SALT_BYTES;
constexpr std::size_t MEMLIMIT_OFFSET = OPSLIMIT_OFFSET + 8;
constexpr std::size_t PROTECTED_OFFSET = MEMLIMIT_OFFSET + 8;
// Key id, libsodium's secret key, checksum.
constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t SECRET_BYTES = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t CHECKSUM_BYTES = 32;
constexpr std::size_t PROTECTED_BYTES = KEY_ID_BYTES + SECRET_BYTES + CHECKSUM_BYTES;
// With libsodium's 32-byte salt and 64-byte secret key, the protected part starts at 6 + 32 + 8 +
// 8 = 54 and takes 8 + 64 + 32 = 104 bytes, so the line decodes to 158.
constexpr std::size_t KEY_LINE_BYTES = PROTECTED_OFFSET + PROTECTED_BYTES;

// minisign writes libsodium's "sensitive" limits (1 GiB); far beyond them a
// file is damaged, not merely cautious, and would exhaust the machine.
constexpr std::uint64_t MAX_OPSLIMIT = std::uint64_t{crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE} * 16;
// Widened to 64 bits before multiplying: 16 times 1 GiB does not fit in 32 bits.
constexpr std::uint64_t MAX_MEMLIMIT = std::uint64_t{crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE} * 16;
// A key file is two short lines.
constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

std::string_view name_at(const SecretBytes& bytes, std::size_t offset) { return bytes.text().substr(offset, 2); }

std::uint64_t little_endian_at(const SecretBytes& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  // Runs from offset + 7 down to offset, most significant byte first. Testing before the decrement
  // lets the unsigned index stop after 0.
  for (std::size_t i = 8; i-- > 0;) value = value << 8 | bytes.data()[offset + i];
  return value;
}

// The checksum minisign keeps of an unlocked key: BLAKE2b-256 of the
// signature algorithm, the key id and the secret key.
bool checksum_matches(const SecretBytes& key_line) {
  // Expects the protected part in the clear, so for a key with a password it has to run after
  // decrypt.
  const std::uint8_t* secret_part = key_line.data() + PROTECTED_OFFSET;
  std::array<std::uint8_t, CHECKSUM_BYTES> checksum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum.size());
  // The algorithm name is the first two bytes of the line, outside the protected part, so it is
  // hashed separately from the key id and secret key that lie together.
  crypto_generichash_update(&state, key_line.data(), SIGNATURE_ALGORITHM.size());
  crypto_generichash_update(&state, secret_part, KEY_ID_BYTES + SECRET_BYTES);
  crypto_generichash_final(&state, checksum.data(), checksum.size());
  const bool matches =
      sodium_memcmp(checksum.data(), secret_part + KEY_ID_BYTES + SECRET_BYTES, CHECKSUM_BYTES) == 0;
  // The hash state has taken in secret key bytes, so it is wiped before the stack space is reused.
  sodium_memzero(&state, sizeof state);
  return matches;
}

bool is_zero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte == 0; });
}

// Whether the secret key's second half is the public key of its first
// half (the seed): true of every key libsodium made.
Expected<bool> halves_agree(const std::uint8_t* secret) {
  auto derived = SecretBytes::allocate(SECRET_BYTES);
  if (!derived) return std::move(derived).error();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  derived->resize(SECRET_BYTES);
  // Rebuilds the whole key pair from the 32-byte seed at the start of `secret`. The call also
  // writes a full copy of the secret key, which is why `derived` is a SecretBytes and not a plain
  // array.
  crypto_sign_seed_keypair(public_key.data(), derived->data(), secret);
  return sodium_memcmp(public_key.data(), secret + crypto_sign_SEEDBYTES, public_key.size()) == 0;
}

// XORs the protected part with scrypt's stream of the password.
Expected<void> decrypt(SecretBytes& key_line, const SecretBytes& password) {
  const std::uint64_t opslimit = little_endian_at(key_line, OPSLIMIT_OFFSET);
  const std::uint64_t memlimit = little_endian_at(key_line, MEMLIMIT_OFFSET);
  // The limits come from the file, so they are checked before scrypt spends time or memory on
  // them. The SIZE_MAX test keeps the cast below from cutting off high bits where size_t has 32
  // bits.
  if (opslimit > MAX_OPSLIMIT || memlimit > MAX_MEMLIMIT || memlimit > SIZE_MAX) {
    return Error("its scrypt limits (" + std::to_string(opslimit) + " operations, " + std::to_string(memlimit) +
                 " bytes) are beyond any key minisign writes");
  }
  auto stream = SecretBytes::allocate(PROTECTED_BYTES);
  if (!stream) return std::move(stream).error();
  stream->resize(PROTECTED_BYTES);
  if (crypto_pwhash_scryptsalsa208sha256(stream->data(), PROTECTED_BYTES,
                                         reinterpret_cast<const char*>(password.data()), password.size(),
                                         key_line.data() + SALT_OFFSET, opslimit,
                                         static_cast<std::size_t>(memlimit)) != 0) {
    return Error("scrypt failed (not enough memory for " + std::to_string(memlimit) + " bytes?)");
  }
  std::uint8_t* secret_part = key_line.data() + PROTECTED_OFFSET;
  // Changes key_line itself. A wrong password is no error here: it just yields different bytes,
  // and the caller finds out through the checksum.
  for (std::size_t i = 0; i < PROTECTED_BYTES; ++i) secret_part[i] ^= stream->data()[i];
  return {};
}

}  // namespace

minisign::MinisignPublicKey MinisignSecretKey::public_key() const {
  minisign::MinisignPublicKey key;
  key.key_id = key_id_;
  // Nothing is computed: libsodium keeps the public key in the last 32 bytes of the 64-byte secret
  // key, and the parser has checked that half against the seed.
  std::copy_n(secret_.data() + crypto_sign_SEEDBYTES, key.key.size(), key.key.begin());
  return key;
}

Expected<MinisignSecretKey> parse_minisign_secret_key(std::string_view text, const MinisignPasswordSource& password) {
  // Comes before the first allocation and every libsodium call below, which rely on the library
  // being initialised.
  if (auto ready = minisign::sodium_ready(); !ready) return std::move(ready).error();
  const std::vector<std::string_view> lines = minisign::minisign_lines(text);
  if (lines.size() != 2) return Error("expected 2 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(UNTRUSTED_COMMENT)) return Error("line 1: not an untrusted comment");

  const std::string_view encoded = lines[1];
  // Every 4 base64 characters give 3 bytes, and the extra 3 cover a group cut off by the division.
  // A 158-byte key line is 212 characters long, which allows 212 / 4 * 3 + 3 = 162 bytes.
  auto key_line = SecretBytes::allocate(encoded.size() / 4 * 3 + 3);
  if (!key_line) return std::move(key_line).error();
  std::size_t decoded = 0;
  // No characters are skipped and no end pointer is passed, so libsodium refuses the line unless
  // all of it is base64.
  if (encoded.empty() || sodium_base642bin(key_line->data(), key_line->capacity(), encoded.data(), encoded.size(),
                                           nullptr, &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("line 2: not valid base64");
  }
  key_line->resize(decoded);
  // Only an exact length goes on, so the fixed offsets used from here to the end all lie inside
  // the buffer.
  if (decoded != KEY_LINE_BYTES) {
    return Error("line 2: " + std::to_string(decoded) + " bytes where " + std::to_string(KEY_LINE_BYTES) +
                 " are expected");
  }
  if (name_at(*key_line, 0) != SIGNATURE_ALGORITHM) return Error("line 2: not an Ed25519 key");
  if (name_at(*key_line, 4) != BLAKE2B) return Error("line 2: unknown checksum algorithm");

  const std::string_view kdf = name_at(*key_line, 2);
  if (kdf == SCRYPT) {
    // Called only for a key that needs it, so a key without a password never asks for one. Its own
    // failure is passed on and not taken for a wrong password.
    auto secret_password = password();
    if (!secret_password) return std::move(secret_password).error().with_context("the key is protected by a password");
    if (auto decrypted = decrypt(*key_line, *secret_password); !decrypted) return std::move(decrypted).error();
    if (!checksum_matches(*key_line)) return Error("wrong password");
  } else if (kdf == NO_KDF) {
    // minisign leaves the checksum of a key without password empty.
    const std::uint8_t* checksum = key_line->data() + PROTECTED_OFFSET + KEY_ID_BYTES + SECRET_BYTES;
    // An all-zero checksum counts as absent; one with any other value must match.
    if (!is_zero(checksum, CHECKSUM_BYTES) && !checksum_matches(*key_line)) return Error("checksum does not match");
  } else {
    return Error("line 2: unknown key derivation algorithm");
  }

  const std::uint8_t* secret_part = key_line->data() + PROTECTED_OFFSET;
  // Runs for both kinds of key, on bytes that are in the clear by now. An error means the test
  // could not be made, while false means the halves differ.
  auto agree = halves_agree(secret_part + KEY_ID_BYTES);
  if (!agree) return std::move(agree).error();
  if (!*agree) return Error("damaged: its public half does not belong to its secret half");

  minisign::MinisignKeyId key_id{};
  std::copy_n(secret_part, KEY_ID_BYTES, key_id.begin());
  // The key gets a buffer of its own, so the returned object holds just the 64 secret bytes and
  // the decoded line is not kept with it.
  auto secret = SecretBytes::allocate(SECRET_BYTES);
  if (!secret) return std::move(secret).error();
  secret->resize(SECRET_BYTES);
  std::copy_n(secret_part + KEY_ID_BYTES, SECRET_BYTES, secret->data());
  return MinisignSecretKey(key_id, std::move(*secret));
}

Expected<MinisignSecretKey> read_minisign_secret_key(const std::string& path, const MinisignPasswordSource& password) {
  const std::string context = "secret key " + files::display_path(path);
  // The size limit keeps a wrong path, such as one to a large file, from being read in as a key.
  auto text = read_secret_file(path, MAX_KEY_FILE_BYTES);
  if (!text) return std::move(text).error().with_context("cannot read " + context);
  auto key = parse_minisign_secret_key(text->text(), password);
  // The parser knows only the text, so the path is added to its errors here.
  if (!key) return std::move(key).error().with_context(context);
  return key;
}

}  // namespace orvex::signing
