#include "http2/tls_context.hpp"

#include <exception>
#include <vector>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orvex::http2 {
namespace {

// TLS 1.2 suites HTTP/2 accepts: ephemeral key exchange and an AEAD cipher.
// TLS 1.3 suites are all of that kind; OpenSSL's defaults stay.
constexpr const char* TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr std::string_view H2 = "h2";
constexpr unsigned char SESSION_ID_CONTEXT[] = "orvex-edge-updater";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// OpenSSL's reason for the last failure, or `fallback` when it gave none.
std::string openssl_reason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never asks for a passphrase on the terminal: an encrypted key is refused.
int no_passphrase(char*, int, int, void*) { return -1; }

Expected<Key> parse_private_key(const std::string& pem) {
  Bio bio = memory_bio(pem);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) return Error(openssl_reason("unreadable")).with_context("no unencrypted PEM private key");
  return key;
}

// Every certificate in `pem`; at least one.
Expected<std::vector<Certificate>> parse_certificates(const std::string& pem) {
  Bio bio = memory_bio(pem);
  std::vector<Certificate> certificates;
  while (bio) {
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!cert) break;
    certificates.push_back(std::move(cert));
  }
  // The loop ends on "no more PEM blocks"; anything else is a broken block.
  const unsigned long last = ERR_peek_last_error();
  if (certificates.empty() || (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE)) {
    return Error(openssl_reason("no certificate found")).with_context("no valid PEM certificate");
  }
  ERR_clear_error();
  return certificates;
}

// Takes "h2" from the client's list, or ends the handshake with
// no_application_protocol.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
  unsigned int at = 0;
  while (at < in_length) {
    const unsigned int length = in[at];
    if (length > in_length - at - 1) break;
    if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == H2) {
      *out = in + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A client that offers no ALPN at all would pass the select callback
// (OpenSSL does not call it); it is refused here, at its first message.
int require_alpn(SSL* ssl, int* alert, void*) {
  const unsigned char* extension = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &extension, &length) == 1) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

Expected<void> set_identity(SSL_CTX* ctx, const TlsCredentials& credentials) {
  auto key = parse_private_key(credentials.private_key);
  if (!key) return std::move(key).error().with_context("the private key is not usable");
  auto chain = parse_certificates(credentials.certificate_chain);
  if (!chain) return std::move(chain).error().with_context("the certificate is not usable");
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Error("the private key does not match the certificate");
  }
  bool loaded = SSL_CTX_use_certificate(ctx, chain->front().get()) == 1;
  for (std::size_t i = 1; loaded && i < chain->size(); ++i) {
    // add1: the context takes its own reference.
    loaded = SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) == 1;
  }
  if (loaded) loaded = SSL_CTX_use_PrivateKey(ctx, key->get()) == 1;
  if (!loaded) return Error(openssl_reason("refused")).with_context("the certificate could not be loaded");
  return {};
}

Expected<void> require_client_certificates(SSL_CTX* ctx, const std::string& client_ca_pem) {
  auto authorities = parse_certificates(client_ca_pem);
  if (!authorities) return std::move(authorities).error().with_context("the client CA is not usable");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& authority : *authorities) {
    // Also named in the handshake, so a client can pick the right certificate.
    if (X509_STORE_add_cert(store, authority.get()) != 1 || SSL_CTX_add_client_CA(ctx, authority.get()) != 1) {
      return Error(openssl_reason("refused")).with_context("the client CA could not be loaded");
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

}  // namespace

Expected<std::shared_ptr<asio::ssl::context>> make_tls_server_context(const TlsCredentials& credentials) {
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Error(e.what()).with_context("no TLS context could be made");
  }
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) {
    return Error(openssl_reason("refused")).with_context("the TLS 1.2 cipher list was refused");
  }
  SSL_CTX_set_session_id_context(ctx, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);
  SSL_CTX_set_client_hello_cb(ctx, require_alpn, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_h2, nullptr);

  if (auto identity = set_identity(ctx, credentials); !identity) return std::move(identity).error();
  if (credentials.client_ca) {
    if (auto clients = require_client_certificates(ctx, *credentials.client_ca); !clients) {
      return std::move(clients).error();
    }
  }
  return context;
}

}  // namespace orvex::http2
