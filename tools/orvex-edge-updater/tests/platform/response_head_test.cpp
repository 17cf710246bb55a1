// Reading response heads and naming statuses, without a server: the lines
// as libcurl hands them over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_reason_phrase.hpp"
#include "platform/response_head.hpp"

namespace orvex::platform {
namespace {

using Line = ResponseHeadReader::Line;

ResponseHeadReader read_lines(const std::vector<std::string>& lines) {
  ResponseHeadReader reader;
  for (const std::string& line : lines) (void)reader.take(line);
  return reader;
}

TEST(ResponseHeadReader, KindOfEachLine) {
  ResponseHeadReader reader;
  const std::vector<std::pair<std::string, Line>> cases{
      {"HTTP/1.1 200 OK\r\n", Line::status},
      {"HTTP/2 206 \r\n", Line::status},
      {"Content-Type: application/octet-stream\r\n", Line::field},
      {"ETag: \"abc\"\r\n", Line::field},
      {"X-Folded-Looking:\r\n", Line::field},
      {"\r\n", Line::end},
      {"\n", Line::end},
      {" \r\n", Line::field},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(reader.take(line), kind) << line;
}

// The fields the downloads use, whatever their case and surrounding
// blanks; validators too long to send back are dropped.
TEST(ResponseHeadReader, KeepsValidatorsRangeAndLocation) {
  struct Case {
    std::vector<std::string> lines;
    std::string etag;
    std::string last_modified;
    std::string location;
    bool has_range;
  };
  const std::string long_etag(1025, 'e');
  const std::vector<Case> cases{
      {{"HTTP/1.1 200 OK\r\n", "ETag: \"v1\"\r\n", "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n", "\r\n"},
       "\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT", "", false},
      {{"HTTP/1.1 206 Partial Content\r\n", "etag:\t W/\"x\" \t\r\n", "CONTENT-RANGE: bytes 10-19/20\r\n"},
       "W/\"x\"", "", "", true},
      {{"HTTP/1.1 200 OK\r\n", "ETag: " + long_etag + "\r\n", "Last-Modified: " + std::string(1024, 'm') + "\r\n"},
       "", std::string(1024, 'm'), "", false},
      {{"HTTP/1.1 302 Found\r\n", "Location:  https://mirror.example/a \r\n"}, "", "", "https://mirror.example/a",
       false},
      {{"HTTP/1.1 200 OK\r\n", "ETags: \"no\"\r\n", "X-ETag: \"no\"\r\n", "Content-Ranges: bytes 1-2/3\r\n"}, "", "",
       "", false},
  };
  for (const Case& c : cases) {
    const ResponseHeadReader reader = read_lines(c.lines);
    EXPECT_EQ(reader.head().etag, c.etag) << c.lines[0] << c.lines[1];
    EXPECT_EQ(reader.head().last_modified, c.last_modified) << c.lines[1];
    EXPECT_EQ(reader.location(), c.location) << c.lines[1];
    EXPECT_EQ(reader.head().content_range.has_value(), c.has_range) << c.lines[1];
  }
}

// A redirect's or an interim response's fields never reach the head that
// follows it: each status line starts afresh.
TEST(ResponseHeadReader, EachStatusLineStartsANewHead) {
  const ResponseHeadReader reader = read_lines({"HTTP/1.1 301 Moved Permanently\r\n", "Location: https://b/\r\n",
                                                "ETag: \"old\"\r\n", "Content-Range: bytes 0-1/2\r\n", "\r\n",
                                                "HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"});
  EXPECT_EQ(reader.location(), "");
  EXPECT_EQ(reader.head().etag, "");
  EXPECT_FALSE(reader.head().content_range);
  EXPECT_EQ(reader.head().status, 0);
}

TEST(ContentRange, ParsesOnlyWellFormedByteRanges) {
  struct Case {
    std::string value;
    std::optional<ResponseHead::Range> range;
  };
  using Range = ResponseHead::Range;
  const std::vector<Case> cases{
      {"bytes 0-99/100", Range{0, 99, 100}},
      {"bytes 4000-9999/10000", Range{4000, 9999, 10000}},
      {"Bytes 5-5/*", Range{5, 5, std::nullopt}},
      {"bytes 9999999999999999998-9999999999999999998/9999999999999999999",
       Range{9999999999999999998ULL, 9999999999999999998ULL, 9999999999999999999ULL}},
      {"bytes 10-9/100", std::nullopt},            // last before first
      {"bytes 0-99/99", std::nullopt},             // complete not past last
      {"bytes 0-99/", std::nullopt},
      {"bytes */100", std::nullopt},               // the unsatisfied form
      {"bytes 0-99", std::nullopt},
      {"bytes 0/99-100", std::nullopt},            // slash before dash
      {"bytes -1-99/100", std::nullopt},
      {"bytes +0-99/100", std::nullopt},
      {"bytes 0-99/100x", std::nullopt},
      {"items 0-99/100", std::nullopt},
      {"bytes 0-10000000000000000000/*", std::nullopt},  // 20 digits
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto range = parse_content_range(c.value);
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.value;
    if (!range) continue;
    EXPECT_EQ(range->first, c.range->first) << c.value;
    EXPECT_EQ(range->last, c.range->last) << c.value;
    EXPECT_EQ(range->complete, c.range->complete) << c.value;
  }
}

TEST(HttpReasonPhrase, NamesStandardCodesOnly) {
  const std::vector<std::pair<long, std::string_view>> cases{
      {200, "OK"},
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {299, "<unknown status code>"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  for (const auto& [code, phrase] : cases) EXPECT_EQ(http_reason_phrase(code), phrase) << code;
}

// Retry-After as seconds from now: delta-seconds, or an HTTP date (one
// past is 0); anything else is no answer at all.
TEST(RetryAfter, SecondsOrADate) {
  EXPECT_EQ(parse_retry_after("120"), 120u);
  EXPECT_EQ(parse_retry_after("0"), 0u);
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 0u);
  // Before 2038, so that a device with a 32-bit time_t (armhf) reads it too;
  // there a later date is no answer, and the client backs off as usual.
  const auto ahead = parse_retry_after("Thu, 01 Jan 2037 00:00:00 GMT");
  ASSERT_TRUE(ahead);
  EXPECT_GT(*ahead, 365u * 24 * 3600);
  for (const char* value : {"", "soon", "-5", "12345678901", "1.5"}) EXPECT_FALSE(parse_retry_after(value)) << value;

  ResponseHeadReader reader;
  (void)reader.take("HTTP/1.1 503 Service Unavailable\r\n");
  (void)reader.take("Retry-After: 7\r\n");
  EXPECT_EQ(reader.take("\r\n"), ResponseHeadReader::Line::end);
  EXPECT_EQ(reader.head().retry_after_seconds, 7u);
  (void)reader.take("HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(reader.head().retry_after_seconds);
}

}  // namespace
}  // namespace orvex::platform
