#include "platform/https_client.hpp"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/ascii.hpp"
#include "platform/trust_anchors.hpp"

namespace orvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view BODY_CONTEXT = "reading response body";
// Bodies at least this large get a buffer backed by huge pages, if any.
constexpr curl_off_t LARGE_BODY = 4 * 1024 * 1024;

// Reason phrases from the HTTP status code registry (RFC 9110 and its
// extensions).
struct Reason {
  long code;
  std::string_view phrase;
};
constexpr auto REASONS = std::to_array<Reason>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_header_value(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// A fresh buffer's pages are faulted in one at a time as the body fills
// them; for a large body that can cost more than the transfer itself.
// Where the kernel offers transparent huge pages, one fault covers 2 MiB.
// Only advice: without huge pages nothing changes.
void advise_huge_pages(std::string& buffer) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + buffer.capacity()) / page * page;
  if (page == 0 || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The codes whose Location libcurl follows; their heads are not the answer.
bool is_followed_redirect(long code) {
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Error oversize_error(size_t limit, const std::string& detail) {
  return Error("body larger than the limit of " + std::to_string(limit) + " bytes" + detail)
      .with_context(std::string(BODY_CONTEXT));
}

Error status_error(long code, const std::string& url) {
  return Error("HTTP " + std::to_string(code) + " " + std::string(http_reason_phrase(code)) + " for " + url);
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::string url;
  HttpTimeouts timeouts;
  std::optional<size_t> max_body;
  BodyObserver* observer = nullptr;
  Clock::time_point started = Clock::now();
  // When the head of the final response (not a redirect being followed) arrived.
  std::optional<Clock::time_point> head_at;
  // The Location of the response whose headers are being read.
  std::string location;
  // Set by a callback that stopped the transfer; returned as it is.
  std::optional<Error> verdict;
  std::string body;
  const DownloadProgress* watcher = nullptr;
};

// Tells the watcher how far the body is. Its failures stay here: they must
// not unwind through libcurl, nor change the download.
void report_bytes(const Transfer& transfer, curl_off_t received, curl_off_t total) {
  if (transfer.watcher == nullptr || !transfer.watcher->on_bytes) return;
  try {
    transfer.watcher->on_bytes(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
                               total > 0 ? std::optional(static_cast<std::uint64_t>(total)) : std::nullopt);
  } catch (...) {
  }
}

// Tells the watcher, on every way out of https_get, that the download is over.
class EndNotice {
 public:
  explicit EndNotice(const DownloadProgress& watcher) : watcher_(watcher) {}
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    if (!watcher_.on_end) return;
    try {
      watcher_.on_end();
    } catch (...) {
    }
  }

 private:
  const DownloadProgress& watcher_;
};

// Called once per header line of every response, redirects included. The
// blank line that ends a head is where the status is judged, before any of
// the body is read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer.location.clear();
    return length;
  }
  if (starts_with_ignoring_case(line, "location:")) {
    transfer.location = trim_header_value(line.substr(9));
    return length;
  }
  if (line != "\r\n" && line != "\n") return length;

  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return length;  // interim response
  if (is_followed_redirect(code) && !transfer.location.empty()) return length;

  transfer.head_at = Clock::now();
  if (code < 200 || code > 299) {
    transfer.verdict = status_error(code, transfer.url);
    return 0;
  }
  // Reserve the whole body up front so it is never copied while it grows.
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  transfer.body.clear();
  if (transfer.observer != nullptr) transfer.observer->restart();
  if (transfer.max_body && announced > 0 && static_cast<std::uint64_t>(announced) > *transfer.max_body) {
    transfer.verdict = oversize_error(*transfer.max_body, " (Content-Length " + std::to_string(announced) + ")");
    return 0;
  }
  if (announced > 0) {
    try {
      if (static_cast<std::uint64_t>(announced) > transfer.body.max_size()) throw std::bad_alloc();
      transfer.body.reserve(static_cast<size_t>(announced));
      if (announced >= LARGE_BODY) advise_huge_pages(transfer.body);
    } catch (const std::exception&) {
      transfer.verdict = Error("cannot hold a body of " + std::to_string(announced) + " bytes in memory")
                             .with_context(std::string(BODY_CONTEXT));
      return 0;
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.max_body && length > *transfer.max_body - transfer.body.size()) {
    transfer.verdict = oversize_error(*transfer.max_body, "");
    return 0;
  }
  try {
    transfer.body.append(data, length);
    // The piece as it now lies in the body: what is returned is what is seen.
    if (transfer.observer != nullptr) {
      transfer.observer->received(std::string_view(transfer.body).substr(transfer.body.size() - length));
    }
  } catch (const std::exception&) {
    transfer.verdict = Error("cannot hold the body in memory after " + std::to_string(transfer.body.size()) +
                             " bytes")
                           .with_context(std::string(BODY_CONTEXT));
    return 0;
  }
  return length;
}

// libcurl calls this about once a second, and more often while data flows:
// it enforces the two waits, for the head and then for the body, and passes
// the body's progress on once the final head is in.
int on_progress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!transfer.head_at) {
    if (now - transfer.started < transfer.timeouts.head) return 0;
    transfer.verdict = Error("no response within " + duration_text(transfer.timeouts.head))
                           .with_context("HTTP GET " + transfer.url);
    return 1;
  }
  // A head refused by its status is no firmware body.
  if (!transfer.verdict) report_bytes(transfer, download_now, download_total);
  if (now - *transfer.head_at < transfer.timeouts.body) return 0;
  transfer.verdict = Error("body not complete within " + duration_text(transfer.timeouts.body))
                         .with_context(std::string(BODY_CONTEXT));
  return 1;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Sets every option of one download; the first refusal wins.
CURLcode configure(CURL* handle, Transfer& transfer, char* error_buffer) {
  const std::string_view anchors = trusted_ca_pem();
  curl_blob blob{const_cast<char*>(anchors.data()), anchors.size(), CURL_BLOB_NOCOPY};
  const long head_ms = static_cast<long>(transfer.timeouts.head.count());

  const std::array<CURLcode, 23> results{
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(handle, CURLOPT_URL, transfer.url.c_str()),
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
      // Firmware objects are large: fewer, larger reads than the 16 KiB default.
      curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024),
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

}  // namespace

std::string_view http_reason_phrase(long code) {
  for (const Reason& reason : REASONS) {
    if (reason.code == code) return reason.phrase;
  }
  return "<unknown status code>";
}

Expected<std::string> https_get(std::string_view url, const HttpTimeouts& timeouts, std::optional<size_t> max_body,
                                BodyObserver* observer, const DownloadProgress& progress) {
  const EndNotice end_notice(progress);
  constexpr std::string_view build_context = "Failed to build the HTTPS client";
  if (const CURLcode init = global_init(); init != CURLE_OK) {
    return Error(curl_easy_strerror(init)).with_context(std::string(build_context));
  }
  CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Error("curl_easy_init failed").with_context(std::string(build_context));

  Transfer transfer;
  transfer.handle = handle.get();
  transfer.url = url;
  transfer.timeouts = timeouts;
  transfer.max_body = max_body;
  transfer.observer = observer;
  transfer.watcher = &progress;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  if (const CURLcode set = configure(handle.get(), transfer, error_buffer.data()); set != CURLE_OK) {
    return Error(curl_easy_strerror(set)).with_context(std::string(build_context));
  }

  transfer.started = Clock::now();
  const CURLcode result = curl_easy_perform(handle.get());
  if (transfer.verdict) return std::move(*transfer.verdict);
  if (result != CURLE_OK) {
    if (!transfer.head_at) {
      const Error cause = result == CURLE_UNSUPPORTED_PROTOCOL && !transfer.location.empty()
                              ? Error("refused to follow a redirect to a non-https URL: " + transfer.location)
                              : curl_error(result, error_buffer.data());
      return cause.with_context("HTTP GET " + transfer.url);
    }
    return curl_error(result, error_buffer.data()).with_context(std::string(BODY_CONTEXT));
  }

  // Whatever the heads looked like, only a 2xx answer is a download.
  long code = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return status_error(code, transfer.url);

  // libcurl already fails a body that ends early; this keeps a short body
  // from ever being taken as complete.
  curl_off_t announced = -1;
  curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<std::uint64_t>(announced) != transfer.body.size()) {
    return Error("received " + std::to_string(transfer.body.size()) + " of " + std::to_string(announced) +
                 " bytes")
        .with_context(std::string(BODY_CONTEXT));
  }
  return std::move(transfer.body);
}

}  // namespace orvex::platform
