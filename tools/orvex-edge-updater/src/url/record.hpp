#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace orvex::url {

// A URL record as the URL Standard defines it. Every component is stored
// already percent-encoded and the host already serialised, so the
// serialiser only joins them.
struct Url::Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // A hierarchical path is a list of segments; an opaque path (as in
  // "mailto:x") is one string.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

}  // namespace orvex::url
