/*
 * Hashes the expected token once at construction, then hashes each presented value and compares
 * the two SHA-256 digests, which are 32 bytes long whatever the input's length.
 */
#include "grpc/bearer_token.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/ascii.hpp"

namespace orvex::grpc {
namespace {

constexpr std::string_view SCHEME = "Bearer ";

std::array<unsigned char, 32> digest_of(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  static_assert(SHA256_DIGEST_LENGTH == 32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

BearerToken::BearerToken(std::string_view token) : digest_(digest_of(token)) {}

bool BearerToken::accepts(std::optional<std::string_view> authorization) const {
  if (!authorization) return false;
  std::string_view value = *authorization;
  // The scheme name is case-insensitive; the token is compared exactly.
  const bool bearer = value.size() >= SCHEME.size() && equals_ascii_ignore_case(value.substr(0, SCHEME.size()), SCHEME);
  // "Bearer abc" presents "abc". A value without the scheme still goes through the hash and the
  // comparison, and `bearer` refuses it at the end.
  const std::string_view presented = bearer ? value.substr(SCHEME.size()) : std::string_view();
  const auto digest = digest_of(presented);
  const bool same = CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
  return bearer && same;
}

}  // namespace orvex::grpc
