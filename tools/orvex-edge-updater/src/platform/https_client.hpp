#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/download_progress.hpp"

namespace orvex::platform {

// How long a download may wait: for the response head (connection, TLS,
// request and every redirect included), and then, separately, for the whole
// body once the head is in.
struct HttpTimeouts {
  std::chrono::milliseconds head{std::chrono::seconds(600)};
  std::chrono::milliseconds body{std::chrono::seconds(600)};
};

// Sees a download's body as it arrives, in the buffer that is returned:
// `restart` whenever the body starts anew (before its first byte), then
// every received piece in order.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  virtual void restart() = 0;
  virtual void received(std::string_view piece) = 0;
};

// GETs `url` over HTTPS with a fresh client and returns the whole body.
// Servers are verified against the trust anchors built into the program
// only; redirects are followed to https URLs only. Errors:
//   - the client cannot be set up: context "Failed to build the HTTPS client";
//   - no response head (connection, TLS, redirect, timeout): context "HTTP GET " + url;
//   - a status outside 200-299, judged as soon as the head arrives:
//     "HTTP " + code + " " + reason phrase + " for " + url;
//   - the body fails or ends early, or is larger than `max_body` (announced
//     or received): context "reading response body".
// `observer`, when given, sees the body as it arrives; `progress` hears how
// much of the final response's body has arrived.
[[nodiscard]] Expected<std::string> https_get(std::string_view url, const HttpTimeouts& timeouts = {},
                                              std::optional<size_t> max_body = std::nullopt,
                                              BodyObserver* observer = nullptr,
                                              const DownloadProgress& progress = {});

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
[[nodiscard]] std::string_view http_reason_phrase(long code);

}  // namespace orvex::platform
