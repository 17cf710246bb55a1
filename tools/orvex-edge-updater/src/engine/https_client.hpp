#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/download_progress.hpp"

namespace orvex::engine {

// How long a download may wait: for the response head (connection, TLS,
// request and every redirect included), and then, separately, for the whole
// body once the head is in.
struct HttpTimeouts {
  std::chrono::milliseconds head{std::chrono::seconds(600)};
  std::chrono::milliseconds body{std::chrono::seconds(600)};
};

// GETs `url` over HTTPS with a fresh client and returns the whole body.
// Servers are verified against the trust anchors built into the program
// only; redirects are followed to https URLs only. Errors:
//   - the client cannot be set up: context "Failed to build the HTTPS client";
//   - no response head (connection, TLS, redirect, timeout): context "HTTP GET " + url;
//   - a status outside 200-299, judged as soon as the head arrives:
//     "HTTP " + code + " " + reason phrase + " for " + url;
//   - the body fails or ends early: context "reading response body".
// `progress` hears how much of the final response's body has arrived.
[[nodiscard]] Expected<std::string> https_get(std::string_view url, const HttpTimeouts& timeouts = {},
                                              const DownloadProgress& progress = {});

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
[[nodiscard]] std::string_view http_reason_phrase(long code);

}  // namespace orvex::engine
