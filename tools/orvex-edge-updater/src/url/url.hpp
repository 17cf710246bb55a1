#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::url {

// A URL parsed by the WHATWG URL Standard's basic URL parser. Getters return
// the same texts as the Standard's URL API (protocol "https:", search "?q"
// or "", hash "#f" or "", ...).
class Url {
 public:
  [[nodiscard]] std::string href() const;
  // The scheme without ':' ("https").
  [[nodiscard]] const std::string& scheme() const;
  [[nodiscard]] std::string protocol() const;
  [[nodiscard]] std::string username() const;
  [[nodiscard]] std::string password() const;
  [[nodiscard]] std::string host() const;
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

  // The parser's internal record (scheme, credentials, host, port, path,
  // query, fragment) is defined alongside the parser.
  struct Record;
  explicit Url(std::shared_ptr<const Record> record);

 private:
  std::shared_ptr<const Record> record_;
};

// Parses an absolute URL (no base). The error says in a few words what was
// wrong, for example "invalid port number" or "relative URL without a base".
[[nodiscard]] Expected<Url> parse(std::string_view input);

}  // namespace orvex::url
