#pragma once

#include <memory>

#include <asio/ssl/context.hpp>

#include "common/expected.hpp"
#include "grpc/bearer_token.hpp"

namespace orvex::grpc {

// Who may call the service, from the environment at start-up. Each part is
// off (null) unless configured:
//   ORVEX_EDGE_UPDATER_TLS_CERT, ORVEX_EDGE_UPDATER_TLS_KEY   TLS only
//   ORVEX_EDGE_UPDATER_TLS_CLIENT_CA   clients need a certificate from it
//   ORVEX_EDGE_UPDATER_TOKEN_FILE      RunUpdate needs the bearer token
// A variable set to the empty string counts as unset.
struct AccessSettings {
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const BearerToken> token;
};

// The settings, or an error that says which variable is wrong and why.
[[nodiscard]] Expected<AccessSettings> load_access_settings();

}  // namespace orvex::grpc
