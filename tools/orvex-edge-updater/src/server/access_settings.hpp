#pragma once

#include <memory>
#include <string>

#include <asio/ssl/context.hpp>

#include "common/expected.hpp"
#include "grpc/bearer_token.hpp"

namespace orvex::server {

// The files that say who may call, as configured; an empty path is unset:
//   ORVEX_EDGE_UPDATER_TLS_CERT, ORVEX_EDGE_UPDATER_TLS_KEY   TLS only
//   ORVEX_EDGE_UPDATER_TLS_CLIENT_CA   clients need a certificate from it
//   ORVEX_EDGE_UPDATER_TOKEN_FILE      RunUpdate and GetStatus need the bearer token
struct AccessFiles {
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  std::string token_file;
};

// Who may call the service. Each part is off (null) unless configured.
struct AccessSettings {
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const grpc::BearerToken> token;
};

// The settings made from those files at start-up, or an error that says
// which setting is wrong and why.
[[nodiscard]] Expected<AccessSettings> load_access_settings(const AccessFiles& files);

}  // namespace orvex::server
