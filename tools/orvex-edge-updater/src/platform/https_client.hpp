#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/download_progress.hpp"
#include "platform/response_head.hpp"

namespace orvex::platform {

// How long a download may wait: for the response head (connection, TLS,
// request and every redirect included), and then, separately, for the whole
// body once the head is in.
struct HttpTimeouts {
  std::chrono::milliseconds head{std::chrono::seconds(600)};
  std::chrono::milliseconds body{std::chrono::seconds(600)};
};

// One GET. Servers are verified against the trust anchors built into the
// program only; redirects are followed to https URLs only.
struct HttpRequest {
  // The URL requested; credentials in it are sent.
  std::string url;
  // The URL as messages show it (without its password); empty: `url`.
  std::string shown_url;
  HttpTimeouts timeouts;
  // Asks for the body from this byte on ("Range: bytes=N-"), and only if
  // the object still has this validator ("If-Range"; empty: none sent).
  std::optional<std::uint64_t> range_from;
  std::string if_range;
  // Asks for the body only if the object no longer has this ETag
  // ("If-None-Match"; empty: none sent): a 304 answer is then an error
  // with that status and no body.
  std::string if_none_match;
  // The most bytes per second the body may arrive at; 0: no limit.
  std::uint64_t max_rate = 0;
  // When set, certificates are checked as at this time instead of the
  // system clock's.
  std::optional<std::time_t> verify_time;
  // Bytes of this response's body received so far, and its announced size;
  // called as data arrives and about once a second. Whatever it does,
  // throwing included, does not change the download.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_bytes;
};

// Takes a body as it arrives. An error from either call stops the transfer
// and is what the download returns, as it is.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's head (status 200-299), before any of its body.
  [[nodiscard]] virtual Expected<void> begin(const ResponseHead& head) = 0;
  [[nodiscard]] virtual Expected<void> write(std::string_view piece) = 0;
};

// How a streamed download ended.
struct FetchResult {
  // The head on success, or the error, with the same texts as https_get.
  Expected<ResponseHead> outcome = Error("not run");
  // A final head with a 2xx status arrived (and went to the sink).
  bool head_received = false;
  // The failure was the link's (connection, TLS, timeout, a body cut
  // short), not an HTTP status, a refused redirect or the sink's refusal:
  // asking again might succeed.
  bool transport_failure = false;
  // Body bytes handed to the sink.
  std::uint64_t body_bytes = 0;
  // The final response's HTTP status; 0 when no final head arrived.
  long status = 0;
  // The final response's Retry-After, in seconds from now, when it sent one
  // (delta-seconds or an HTTP date).
  std::optional<std::uint64_t> retry_after_seconds;
};

// GETs `request.url` over HTTPS with a fresh client and hands the body of a
// 2xx answer to `sink` as it arrives, never holding it whole. Errors:
//   - the client cannot be set up: context "Failed to build the HTTPS client";
//   - no response head (connection, TLS, redirect, timeout): context "HTTP GET " + url;
//   - a status outside 200-299, judged as soon as the head arrives:
//     "HTTP " + code + " " + reason phrase + " for " + url;
//   - the body fails or ends early: context "reading response body";
//   - whatever the sink returns.
// The URL in messages is `request.shown_url`.
[[nodiscard]] FetchResult https_fetch(const HttpRequest& request, BodySink& sink);

// Sees a download's body as it arrives, in the buffer that is returned:
// `restart` whenever the body starts anew (before its first byte), then
// every received piece in order.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  virtual void restart() = 0;
  virtual void received(std::string_view piece) = 0;
};

// GETs `url` over HTTPS with a fresh client and returns the whole body, for
// small objects. Errors as https_fetch's, and a body larger than `max_body`
// (announced or received) fails with context "reading response body".
// `observer`, when given, sees the body as it arrives; `progress` hears how
// much of the final response's body has arrived.
[[nodiscard]] Expected<std::string> https_get(std::string_view url, const HttpTimeouts& timeouts = {},
                                              std::optional<size_t> max_body = std::nullopt,
                                              BodyObserver* observer = nullptr,
                                              const DownloadProgress& progress = {},
                                              std::string_view shown_url = {});

}  // namespace orvex::platform
