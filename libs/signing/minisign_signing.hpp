#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "signing/minisign_secret_key.hpp"

namespace orvex::signing {

// The signature file minisign would write for `file`: prehashed ("ED": the
// Ed25519 signature covers the file's BLAKE2b-512 hash), with
// `trusted_comment` (one line, covered by the global signature) and
// `untrusted_comment` (one line, covered by nothing). Four lines, each
// ended by a line feed.
[[nodiscard]] Expected<std::string> sign_minisign_prehashed(const MinisignSecretKey& key, std::string_view file,
                                                            std::string_view trusted_comment,
                                                            std::string_view untrusted_comment);

}  // namespace orvex::signing
