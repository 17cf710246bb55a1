#include "platform/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/http_reason_phrase.hpp"
#include "platform/response_head.hpp"
#include "platform/trust_anchors.hpp"

namespace orvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view BODY_CONTEXT = "reading response body";


std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// The codes whose Location libcurl follows; their heads are not the answer.
bool is_followed_redirect(long code) {
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// libcurl's failures of the link itself, which a later request may not meet.
bool is_transport_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

Error status_error(long code, const std::string& url) {
  return Error("HTTP " + std::to_string(code) + " " + std::string(http_reason_phrase(code)) + " for " + url);
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  std::string shown_url;
  BodySink* sink = nullptr;
  Clock::time_point started = Clock::now();
  // When the head of the final response (not a redirect being followed) arrived.
  std::optional<Clock::time_point> head_at;
  // The final response's status, once its head is in.
  long final_status = 0;
  // The head being read (every response's, redirects included) and its
  // Location.
  ResponseHeadReader reader;
  // Set by a callback that stopped the transfer; returned as it is.
  std::optional<Error> verdict;
  bool verdict_is_transport = false;
  std::uint64_t body_bytes = 0;
  // When the first body byte arrived, for the rate limit.
  std::optional<Clock::time_point> body_started;
};

// libcurl's limit averages over windows of a few seconds and lets a burst
// through as each one starts; this holds the average since the body's first
// byte to the limit too, by waiting before the next read when ahead.
void hold_rate(Transfer& transfer) {
  const std::uint64_t rate = transfer.request->max_rate;
  if (rate == 0) return;
  const auto now = Clock::now();
  if (!transfer.body_started) transfer.body_started = now;
  const auto due = *transfer.body_started +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       static_cast<double>(transfer.body_bytes) / static_cast<double>(rate)));
  if (due > now) std::this_thread::sleep_for(due - now);
}

// Tells the request's watcher how far the body is. Its failures stay here:
// they must not unwind through libcurl, nor change the download.
void report_bytes(const Transfer& transfer, curl_off_t received, curl_off_t total) {
  if (!transfer.request->on_bytes) return;
  try {
    transfer.request->on_bytes(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
                               total > 0 ? std::optional(static_cast<std::uint64_t>(total)) : std::nullopt);
  } catch (...) {
  }
}

// Called once per header line of every response, redirects included. The
// blank line that ends a head is where the status is judged, before any of
// the body is read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.reader.take(std::string_view(data, length)) != ResponseHeadReader::Line::end) return length;

  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return length;  // interim response
  if (is_followed_redirect(code) && !transfer.reader.location().empty()) return length;

  transfer.head_at = Clock::now();
  transfer.final_status = code;
  if (code < 200 || code > 299) {
    transfer.verdict = status_error(code, transfer.shown_url);
    return 0;
  }
  ResponseHead& head = transfer.reader.head();
  head.status = code;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0) head.length = static_cast<std::uint64_t>(announced);
  if (auto begun = transfer.sink->begin(head); !begun) {
    transfer.verdict = std::move(begun).error();
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (auto written = transfer.sink->write(std::string_view(data, length)); !written) {
    transfer.verdict = std::move(written).error();
    return 0;
  }
  transfer.body_bytes += length;
  hold_rate(transfer);
  return length;
}

// libcurl calls this about once a second, and more often while data flows:
// it enforces the two waits, for the head and then for the body, and passes
// the body's progress on once the final head is in.
int on_progress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  const HttpTimeouts& timeouts = transfer.request->timeouts;
  if (!transfer.head_at) {
    if (now - transfer.started < timeouts.head) return 0;
    transfer.verdict = Error("no response within " + duration_text(timeouts.head))
                           .with_context("HTTP GET " + transfer.shown_url);
    transfer.verdict_is_transport = true;
    return 1;
  }
  // A head refused by its status is no firmware body.
  if (!transfer.verdict) report_bytes(transfer, download_now, download_total);
  if (now - *transfer.head_at < timeouts.body) return 0;
  transfer.verdict = Error("body not complete within " + duration_text(timeouts.body))
                         .with_context(std::string(BODY_CONTEXT));
  transfer.verdict_is_transport = true;
  return 1;
}

// Makes the TLS context check certificates as at the requested time.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  const auto& transfer = *static_cast<const Transfer*>(user);
  if (!transfer.request->verify_time) return CURLE_OK;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_context));
  if (param == nullptr) return CURLE_SSL_CERTPROBLEM;
  X509_VERIFY_PARAM_set_time(param, *transfer.request->verify_time);
  return CURLE_OK;
}

// Firmware objects are large: fewer, larger reads than the 16 KiB default.
// Under a rate limit smaller ones: libcurl restarts its rate measurement
// every few seconds and lets one full read through at each restart, so a
// read must stay a small part of what the limit allows in that time.
long receive_buffer_size(std::uint64_t max_rate) {
  constexpr std::uint64_t LARGEST = 512 * 1024;
  constexpr std::uint64_t SMALLEST = 16 * 1024;
  if (max_rate == 0) return static_cast<long>(LARGEST);
  return static_cast<long>(std::clamp<std::uint64_t>(max_rate / 32, SMALLEST, LARGEST));
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Sets every option of one download; the first refusal wins.
CURLcode configure(CURL* handle, Transfer& transfer, char* error_buffer) {
  const std::string_view anchors = trusted_ca_pem();
  curl_blob blob{const_cast<char*>(anchors.data()), anchors.size(), CURL_BLOB_NOCOPY};
  const long head_ms = static_cast<long>(transfer.request->timeouts.head.count());

  const std::array<CURLcode, 23> results{
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(handle, CURLOPT_URL, transfer.request->url.c_str()),
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(handle, CURLOPT_USERAGENT, "orvex-edge-updater"),
      // Only https, also for every redirect: a redirect must not downgrade.
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"),
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 20L),
      // The built-in anchors and nothing else: the OS store is never read,
      // for the server and for an https proxy alike.
      curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob),
      curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr),
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr),
      curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &blob),
      curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr),
      curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr),
      // A proxy's CONNECT answer is not the server's head.
      curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, head_ms),
      curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receive_buffer_size(transfer.request->max_rate)),
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer),
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer),
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress),
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer),
  };
  for (const CURLcode result : results) {
    if (result != CURLE_OK) return result;
  }
  const HttpRequest& request = *transfer.request;
  if (request.range_from) {
    const std::string range = std::to_string(*request.range_from) + "-";
    if (const CURLcode set = curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str()); set != CURLE_OK) return set;
  }
  if (request.max_rate > 0) {
    const auto rate = static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_rate, INT64_MAX));
    if (const CURLcode set = curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, rate); set != CURLE_OK) {
      return set;
    }
  }
  if (request.verify_time) {
    for (const CURLcode set : {curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context),
                               curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &transfer)}) {
      if (set != CURLE_OK) return set;
    }
  }
  return curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

Error curl_error(CURLcode code, const char* error_buffer) {
  const std::string_view detail(error_buffer);
  return Error(detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail));
}

FetchResult failed(Error error, bool transport = false) {
  FetchResult result;
  result.outcome = std::move(error);
  result.transport_failure = transport;
  return result;
}

// Collects a small body in memory for https_get.
class StringSink : public BodySink {
 public:
  StringSink(std::optional<size_t> max_body, BodyObserver* observer) : max_body_(max_body), observer_(observer) {}

  Expected<void> begin(const ResponseHead& head) override {
    body_.clear();
    if (observer_ != nullptr) observer_->restart();
    if (max_body_ && head.length && *head.length > *max_body_) {
      return oversize(" (Content-Length " + std::to_string(*head.length) + ")");
    }
    if (head.length && *head.length > 0) {
      try {
        if (*head.length > body_.max_size()) throw std::bad_alloc();
        body_.reserve(static_cast<size_t>(*head.length));
      } catch (const std::exception&) {
        return Error("cannot hold a body of " + std::to_string(*head.length) + " bytes in memory")
            .with_context(std::string(BODY_CONTEXT));
      }
    }
    return {};
  }

  Expected<void> write(std::string_view piece) override {
    if (max_body_ && piece.size() > *max_body_ - body_.size()) return oversize("");
    try {
      body_.append(piece);
    } catch (const std::exception&) {
      return Error("cannot hold the body in memory after " + std::to_string(body_.size()) + " bytes")
          .with_context(std::string(BODY_CONTEXT));
    }
    // The piece as it now lies in the body: what is returned is what is seen.
    if (observer_ != nullptr) observer_->received(std::string_view(body_).substr(body_.size() - piece.size()));
    return {};
  }

  std::string take() { return std::move(body_); }

 private:
  Error oversize(const std::string& detail) const {
    return Error("body larger than the limit of " + std::to_string(*max_body_) + " bytes" + detail)
        .with_context(std::string(BODY_CONTEXT));
  }

  std::optional<size_t> max_body_;
  BodyObserver* observer_;
  std::string body_;
};


}  // namespace

FetchResult https_fetch(const HttpRequest& request, BodySink& sink) {
  constexpr std::string_view build_context = "Failed to build the HTTPS client";
  if (const CURLcode init = global_init(); init != CURLE_OK) {
    return failed(Error(curl_easy_strerror(init)).with_context(std::string(build_context)));
  }
  CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return failed(Error("curl_easy_init failed").with_context(std::string(build_context)));

  Transfer transfer;
  transfer.handle = handle.get();
  transfer.request = &request;
  transfer.shown_url = request.shown_url.empty() ? request.url : request.shown_url;
  transfer.sink = &sink;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  if (const CURLcode set = configure(handle.get(), transfer, error_buffer.data()); set != CURLE_OK) {
    return failed(Error(curl_easy_strerror(set)).with_context(std::string(build_context)));
  }
  // A validator is sent back as it came; one that could end the header
  // line is not sent at all.
  HeaderList headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"If-Range: ", request.if_range},
                                    std::pair<std::string_view, const std::string&>{"If-None-Match: ",
                                                                                     request.if_none_match}}) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) continue;
    curl_slist* more = curl_slist_append(headers.get(), (std::string(name) + value).c_str());
    if (more == nullptr) return failed(Error("out of memory").with_context(std::string(build_context)));
    (void)headers.release();
    headers.reset(more);
  }
  if (headers) {
    if (const CURLcode set = curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get()); set != CURLE_OK) {
      return failed(Error(curl_easy_strerror(set)).with_context(std::string(build_context)));
    }
  }

  transfer.started = Clock::now();
  const CURLcode code = curl_easy_perform(handle.get());
  FetchResult result;
  result.head_received = transfer.head_at.has_value() && transfer.reader.head().status != 0;
  result.body_bytes = transfer.body_bytes;
  result.status = transfer.final_status;
  result.retry_after_seconds = transfer.reader.head().retry_after_seconds;
  if (transfer.verdict) {
    result.outcome = std::move(*transfer.verdict);
    result.transport_failure = transfer.verdict_is_transport;
    return result;
  }
  if (code != CURLE_OK) {
    result.transport_failure = is_transport_code(code);
    if (!transfer.head_at) {
      const Error cause = code == CURLE_UNSUPPORTED_PROTOCOL && !transfer.reader.location().empty()
                              ? Error("refused to follow a redirect to a non-https URL: " + transfer.reader.location())
                              : curl_error(code, error_buffer.data());
      result.outcome = cause.with_context("HTTP GET " + transfer.shown_url);
      return result;
    }
    result.outcome = curl_error(code, error_buffer.data()).with_context(std::string(BODY_CONTEXT));
    return result;
  }

  // Whatever the heads looked like, only a 2xx answer is a download.
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  if (status < 200 || status > 299) {
    result.outcome = status_error(status, transfer.shown_url);
    return result;
  }

  // libcurl already fails a body that ends early; this keeps a short body
  // from ever being taken as complete.
  const ResponseHead& head = transfer.reader.head();
  if (head.length && *head.length != transfer.body_bytes) {
    result.outcome = Error("received " + std::to_string(transfer.body_bytes) + " of " +
                           std::to_string(*head.length) + " bytes")
                         .with_context(std::string(BODY_CONTEXT));
    result.transport_failure = true;
    return result;
  }
  result.outcome = head;
  return result;
}

Expected<std::string> https_get(std::string_view url, const HttpTimeouts& timeouts, std::optional<size_t> max_body,
                                BodyObserver* observer, const DownloadProgress& progress, std::string_view shown_url) {
  const DownloadEndNotice end_notice(progress);
  HttpRequest request;
  request.url = url;
  request.shown_url = shown_url;
  request.timeouts = timeouts;
  request.on_bytes = progress.on_bytes;
  StringSink sink(max_body, observer);
  FetchResult fetched = https_fetch(request, sink);
  if (!fetched.outcome) return std::move(fetched.outcome).error();
  return sink.take();
}

}  // namespace orvex::platform
