#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::platform {

// The head of the final response, the one whose body follows.
struct ResponseHead {
  long status = 0;
  // Content-Length, when announced.
  std::optional<std::uint64_t> length;
  // Validators, as sent (empty when absent).
  std::string etag;
  std::string last_modified;
  // From a 206's "Content-Range: bytes FIRST-LAST/COMPLETE" (COMPLETE may be
  // "*": unknown); absent when missing or malformed.
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
  };
  std::optional<Range> content_range;
  // Retry-After, in seconds from now (delta-seconds, or an HTTP date; 0 for
  // one already past); absent when missing or malformed.
  std::optional<std::uint64_t> retry_after_seconds;
};

// Reads the heads of one transfer's responses (redirects and interim
// responses included) line by line, as libcurl hands their lines over: a
// status line starts a new head, the fields the downloads use are kept,
// and the blank line ends the head. The status and Content-Length are
// libcurl's to tell (it has parsed them already).
class ResponseHeadReader {
 public:
  enum class Line { status, field, end };

  // Takes one line as libcurl hands it over, with its line end.
  Line take(std::string_view line);

  // The head read so far; its status and length are the caller's to set.
  [[nodiscard]] ResponseHead& head() { return head_; }
  [[nodiscard]] const ResponseHead& head() const { return head_; }
  // The Location of the head read so far; empty when it has none.
  [[nodiscard]] const std::string& location() const { return location_; }

 private:
  ResponseHead head_;
  std::string location_;
};

// "bytes FIRST-LAST/COMPLETE" or "bytes FIRST-LAST/*"; nothing when
// malformed (LAST before FIRST, COMPLETE not past LAST, another unit).
[[nodiscard]] std::optional<ResponseHead::Range> parse_content_range(std::string_view value);

// "120" or an HTTP date, as seconds from now; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace orvex::platform
