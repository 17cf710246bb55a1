/*
 * Wraps OpenSSL's digest context, created in the constructor and freed in the destructor, behind a
 * State type that keeps OpenSSL out of the header. One object hashes one message: any number of
 * update calls, then a single finish.
 */
#include "patch/sha256.hpp"

#include <openssl/evp.h>

namespace orvex::patch {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

Sha256Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High four bits first, so the byte 0x4f becomes "4f".
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0f];
  }
  return text;
}

}  // namespace orvex::patch
