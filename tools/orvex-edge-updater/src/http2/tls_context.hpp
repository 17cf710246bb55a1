#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/ssl/context.hpp>

#include "common/expected.hpp"

namespace orvex::http2 {

// What a TLS server proves and whom it lets in, as PEM text.
struct TlsCredentials {
  std::string certificate_chain;              // the server certificate first
  std::string private_key;                    // unencrypted
  std::optional<std::string> client_ca;       // set: clients need a certificate from it
};

// A server context for HTTP/2 over TLS: TLS 1.2 or 1.3, for TLS 1.2 only
// forward-secret AEAD ciphers (what HTTP/2 requires of it), no compression,
// no renegotiation, and "h2" as the only application protocol (a client
// that does not offer it fails the handshake). Errors name what is wrong
// with which piece.
[[nodiscard]] Expected<std::shared_ptr<asio::ssl::context>> make_tls_server_context(const TlsCredentials& credentials);

}  // namespace orvex::http2
