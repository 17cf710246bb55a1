/*
 * Turns the configured file paths into a TLS server context and a bearer token, either of which
 * stays null when its paths are empty. The TLS half runs first, so a TLS error is reported before
 * the token file is even opened. Both halves read through read_file, which caps the size and names
 * the path, and each caller then wraps the error with the setting it belongs to.
 */
#include "server/access_settings.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "http2/tls_context.hpp"
#include "files/small_file.hpp"

namespace orvex::server {
namespace {

// These names serve only as labels in error messages here; the paths themselves arrive in
// AccessFiles.
constexpr const char* TLS_CERT = "ORVEX_EDGE_UPDATER_TLS_CERT";
constexpr const char* TLS_KEY = "ORVEX_EDGE_UPDATER_TLS_KEY";
constexpr const char* TLS_CLIENT_CA = "ORVEX_EDGE_UPDATER_TLS_CLIENT_CA";
constexpr const char* TOKEN_FILE = "ORVEX_EDGE_UPDATER_TOKEN_FILE";

// Far above any certificate chain or token; a larger file is a mistake.
constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

std::optional<std::string> setting(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return path;
}

// Returns the whole SmallFile and not just its bytes, because load_token also needs the file's
// mode.
Expected<files::SmallFile> read_file(const std::string& path) {
  auto file = files::read_small_file(path, MAX_FILE_SIZE);
  if (!file) return std::move(file).error().with_context("cannot read " + path);
  return file;
}

Expected<std::string> read_setting_file(const char* name, const std::string& path) {
  auto contents = read_file(path);
  if (!contents) return std::move(contents).error().with_context(std::string(name) + " is not usable");
  return std::move(contents->bytes);
}

// A null pointer is a success that means TLS is off; a half-made configuration is an error, so it
// cannot pass for plain HTTP.
Expected<std::shared_ptr<asio::ssl::context>> load_tls(const AccessFiles& files) {
  const auto cert = setting(files.tls_cert);
  const auto key = setting(files.tls_key);
  const auto client_ca = setting(files.tls_client_ca);
  if (!cert && !key) {
    // Without this check a client CA on its own would be ignored and the server would start
    // without TLS.
    if (client_ca) {
      return Error(std::string(TLS_CLIENT_CA) + " is set without " + TLS_CERT + " and " + TLS_KEY)
          .with_context("client certificates need TLS");
    }
    return std::shared_ptr<asio::ssl::context>();
  }
  if (!cert || !key) {
    // Exactly one of the two is set here, so a present certificate means that the key is the
    // missing one.
    return Error(std::string(cert ? TLS_KEY : TLS_CERT) + " is not set")
        .with_context(std::string(TLS_CERT) + " and " + TLS_KEY + " must be set together");
  }
  http2::TlsCredentials credentials;
  auto cert_pem = read_setting_file(TLS_CERT, *cert);
  if (!cert_pem) return std::move(cert_pem).error();
  auto key_pem = read_setting_file(TLS_KEY, *key);
  if (!key_pem) return std::move(key_pem).error();
  credentials.certificate_chain = std::move(*cert_pem);
  credentials.private_key = std::move(*key_pem);
  if (client_ca) {
    auto ca_pem = read_setting_file(TLS_CLIENT_CA, *client_ca);
    if (!ca_pem) return std::move(ca_pem).error();
    credentials.client_ca = std::move(*ca_pem);
  }
  auto context = http2::make_tls_server_context(credentials);
  if (!context) {
    // The context is built from file contents alone, so the paths have to be added to the error
    // here.
    return std::move(context).error().with_context("TLS cannot be set up from " + *cert + " and " + *key +
                                                    (client_ca ? " with client CA " + *client_ca : ""));
  }
  return context;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Only the first line counts, with blanks trimmed at both ends: "abc \r\nnote" gives "abc". A null
// pointer means no token is configured.
Expected<std::shared_ptr<const grpc::BearerToken>> load_token(const std::string& token_file) {
  const auto path = setting(token_file);
  if (!path) return std::shared_ptr<const grpc::BearerToken>();
  const std::string usable = std::string(TOKEN_FILE) + " is not usable";
  auto contents = read_file(*path);
  if (!contents) return std::move(contents).error().with_context(usable);
  // A secret other users can read (or replace) is no secret.
  if ((contents->mode & S_IRWXO) != 0) {
    // Only the bits for others are tested: mode 0640 passes, 0644 does not.
    return Error(*path + " is accessible to other users (chmod o-rwx it)").with_context(usable);
  }
  // This view points into contents, which must stay unchanged until the token object is built.
  std::string_view token(contents->bytes);
  token = token.substr(0, token.find('\n'));
  while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
  // Tested after trimming, so a first line of blanks is refused even when a later line holds text.
  if (token.empty()) return Error("the first line of " + *path + " is empty").with_context(usable);
  for (const char c : token) {
    // What a client cannot put into a header value could never match.
    if (c < ' ' || c > '~') {
      return Error("the token in " + *path + " holds a byte other than printable ASCII").with_context(usable);
    }
  }
  return std::make_shared<const grpc::BearerToken>(token);
}

}  // namespace

Expected<AccessSettings> load_access_settings(const AccessFiles& files) {
  auto tls = load_tls(files);
  if (!tls) return std::move(tls).error();
  auto token = load_token(files.token_file);
  if (!token) return std::move(token).error();
  return AccessSettings{std::move(*tls), std::move(*token)};
}

}  // namespace orvex::server
