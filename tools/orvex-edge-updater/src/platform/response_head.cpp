/*
 * Turns raw header lines into the few fields a download needs. Each line goes through take(),
 * which matches it against the known names, trims the value and stores it, using the two parsers
 * below for ranges and retry delays. A status line wipes what earlier responses left, so after the
 * blank line the head describes only the latest response.
 */
#include "platform/response_head.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "common/ascii.hpp"

namespace orvex::platform {

namespace {

// A validator longer than this is not one a resumed request sends back.
constexpr size_t MAX_VALIDATOR_BYTES = 1024;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_header_value(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// The value of header line `line` when it is header `name` ("etag:").
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  // The name includes its colon, so a longer header name that merely begins the same does not
  // match.
  if (!starts_with_ignoring_case(line, name)) return std::nullopt;
  return trim_header_value(line.substr(name.size()));
}

// HTTP writes lengths as decimal numbers without sign.
constexpr auto parse_decimal = parse_decimal_u64;

}  // namespace

std::optional<ResponseHead::Range> parse_content_range(std::string_view value) {
  constexpr std::string_view UNIT = "bytes ";
  if (!starts_with_ignoring_case(value, UNIT)) return std::nullopt;
  value.remove_prefix(UNIT.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  // A dash after the slash would make the length of LAST below wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = parse_decimal(value.substr(0, dash));
  // For "bytes 100-199/1000" the dash is at 3 and the slash at 7, so LAST is the 3 characters from
  // 4: 199.
  const auto last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ResponseHead::Range range{*first, *last, std::nullopt};
  const std::string_view complete = value.substr(slash + 1);
  if (complete != "*") {
    range.complete = parse_decimal(complete);
    // LAST is a zero-based position, so a body ending at 199 needs a complete length of at least
    // 200.
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  constexpr std::size_t MAX_DIGITS = 10;
  constexpr std::size_t MAX_DATE_BYTES = 64;
  // Ten digits always fit in 64 bits. Other values are tried as a date.
  if (!value.empty() && value.size() <= MAX_DIGITS && value.find_first_not_of("0123456789") == std::string_view::npos) {
    return parse_decimal(value);
  }
  if (value.size() > MAX_DATE_BYTES) return std::nullopt;
  // curl_getdate needs a terminated string, which a view does not promise.
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at < 0) return std::nullopt;
  const time_t now = std::time(nullptr);
  return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

ResponseHeadReader::Line ResponseHeadReader::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // Without this reset a redirect's Location or ETag would pass for the final response's. It
    // also clears status and length, so the caller must set those after this line.
    location_.clear();
    head_ = {};
    return Line::status;
  }
  if (auto value = header_value(line, "location:")) {
    location_ = *value;
  } else if (auto etag = header_value(line, "etag:")) {
    // An overlong validator is stored as empty, just like an absent one.
    head_.etag = etag->size() <= MAX_VALIDATOR_BYTES ? std::string(*etag) : std::string();
  } else if (auto modified = header_value(line, "last-modified:")) {
    head_.last_modified = modified->size() <= MAX_VALIDATOR_BYTES ? std::string(*modified) : std::string();
  } else if (auto range = header_value(line, "content-range:")) {
    head_.content_range = parse_content_range(*range);
  } else if (auto retry = header_value(line, "retry-after:")) {
    head_.retry_after_seconds = parse_retry_after(*retry);
  } else if (line == "\r\n" || line == "\n") {
    return Line::end;
  }
  return Line::field;
}

}  // namespace orvex::platform
