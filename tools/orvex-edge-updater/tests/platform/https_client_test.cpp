// The HTTPS client against the loopback server: trust, the two waits and
// the reason phrases.
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "platform/child_process.hpp"
#include "platform/https_client.hpp"
#include "support/pipeline_fixture.hpp"

namespace orvex::platform {
namespace {

using namespace std::chrono_literals;

class HttpsClientTest : public testing::PipelineTest {};

TEST_F(HttpsClientTest, ReturnsTheWholeBody) {
  const std::string object = elf_object(5 * 1024 * 1024 + 3);
  publish("chart-server", object);
  const auto body = https_get(server_.url("/chart-server-latest.firmware"));
  ASSERT_TRUE(body) << body.error().one_line();
  EXPECT_TRUE(*body == object);
}

// Each wait has its own bound: a slow head fails the request, a slow body
// fails the body read. Short bounds stand in for the 600 s ones.
TEST_F(HttpsClientTest, HeadAndBodyWaitsAreBoundedSeparately) {
  publish("chart-server", elf_object(1000));
  const HttpTimeouts short_waits{1s, 1s};
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases{
      {"/delay=5/chart-server-latest.firmware", "HTTP GET {url}"},
      {"/stall=5/chart-server-latest.firmware", "reading response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server_.url(c.path);
    const auto body = https_get(url, short_waits);
    ASSERT_FALSE(body);
    std::string message = c.message;
    if (const auto at = message.find("{url}"); at != std::string::npos) message.replace(at, 5, url);
    EXPECT_EQ(body.error().message(), message);
    ASSERT_EQ(body.error().causes().size(), 1U);
    EXPECT_NE(body.error().causes()[0].find("within 1 s"), std::string::npos) << body.error().one_line();
  }
}

// What a download watcher heard: every report, and how many end notices.
struct Heard {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
  int ends = 0;

  DownloadProgress watcher() {
    return {[this](std::uint64_t received, std::optional<std::uint64_t> total) {
              reports.emplace_back(received, total);
            },
            [this] { ++ends; },
            {},
            {}};
  }
};

TEST_F(HttpsClientTest, WatcherHearsOnlyTheFinalBodyAndExactlyOneEnd) {
  const std::string object = elf_object(3 * 1024 * 1024 + 7);
  publish("chart-server", object);
  const std::uint64_t size = object.size();
  struct Case {
    std::string path;
    bool succeeds;
  };
  const std::vector<Case> cases{
      {"/chart-server-latest.firmware", true},
      // The redirect's own response is not the firmware body.
      {"/redirect=https/status=301/chart-server-latest.firmware", true},
      {"/status=404/chart-server-latest.firmware", false},
      {"/short=1000/chart-server-latest.firmware", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Heard heard;
    const auto body = https_get(server_.url(c.path), {}, std::nullopt, nullptr, heard.watcher());
    ASSERT_EQ(body.has_value(), c.succeeds);
    EXPECT_EQ(heard.ends, 1);
    std::uint64_t last = 0;
    for (const auto& [received, total] : heard.reports) {
      EXPECT_GE(received, last);
      last = received;
      if (c.succeeds) {
        EXPECT_EQ(total, size);
      }
    }
    if (c.succeeds) {
      ASSERT_FALSE(heard.reports.empty());
      EXPECT_EQ(heard.reports.back().first, size);
    } else if (c.path.starts_with("/status=")) {
      EXPECT_TRUE(heard.reports.empty());
    }
  }
}

TEST_F(HttpsClientTest, AWatcherThatThrowsChangesNothing) {
  const std::string object = elf_object(200 * 1024);
  publish("chart-server", object);
  const DownloadProgress throwing{[](std::uint64_t, std::optional<std::uint64_t>) { throw std::runtime_error("x"); },
                                  [] { throw std::runtime_error("y"); },
                                  {},
                                  {}};
  const auto body = https_get(server_.url("/chart-server-latest.firmware"), {}, std::nullopt, nullptr, throwing);
  ASSERT_TRUE(body) << body.error().one_line();
  EXPECT_TRUE(*body == object);
}

TEST_F(HttpsClientTest, RefusesAServerOutsideTheBuiltInTrustAnchors) {
  // A certificate for the right names, signed by nobody the client knows.
  const auto made = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                 (root_ / "other.key").string(), "-out", (root_ / "other.pem").string()});
  ASSERT_TRUE(made && made->succeeded());
  publish("chart-server", elf_object(100));
  testing::FirmwareServerProcess stranger(objects_, root_ / "stranger.log", root_ / "other.pem",
                                          root_ / "other.key");

  const std::string url = stranger.url("/chart-server-latest.firmware");
  const auto body = https_get(url);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "HTTP GET " + url);
  EXPECT_NE(body.error().one_line().find("certificate"), std::string::npos) << body.error().one_line();
}

// A size limit refuses a body announced larger, and one that turns out
// larger while it arrives without a length; a body of exactly the limit passes.
TEST_F(HttpsClientTest, SizeLimitRefusesLargerBodies) {
  publish("at-limit", std::string(4096, 'a'));
  publish("over-limit", std::string(4097, 'o'));
  struct Case {
    std::string path;
    std::optional<std::string> cause;  // nothing: the body comes back whole
  };
  const std::vector<Case> cases{
      {"/at-limit-latest.firmware", std::nullopt},
      {"/unsized/at-limit-latest.firmware", std::nullopt},
      {"/over-limit-latest.firmware", "body larger than the limit of 4096 bytes (Content-Length 4097)"},
      {"/unsized/over-limit-latest.firmware", "body larger than the limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto body = https_get(server_.url(c.path), {}, 4096);
    if (!c.cause) {
      ASSERT_TRUE(body) << body.error().one_line();
      EXPECT_EQ(body->size(), 4096U);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().one_line(), "reading response body: " + *c.cause);
  }
  // Without a limit the same bodies come back whole.
  const auto unlimited = https_get(server_.url("/unsized/over-limit-latest.firmware"));
  ASSERT_TRUE(unlimited) << unlimited.error().one_line();
  EXPECT_EQ(unlimited->size(), 4097U);
}

// Keeps what a streamed download hands over.
class Collected : public BodySink {
 public:
  Expected<void> begin(const ResponseHead& head) override {
    heads.push_back(head);
    body.clear();
    return {};
  }
  Expected<void> write(std::string_view piece) override {
    body += piece;
    return {};
  }
  std::vector<ResponseHead> heads;
  std::string body;
};

// Certificates are checked as at the time asked for, when one is: the test
// CA's certificates are not valid yet in 2001.
TEST_F(HttpsClientTest, CertificatesAreCheckedAsAtTheTimeAskedFor) {
  const std::string object = elf_object(1000);
  publish("chart-server", object);
  const std::vector<std::pair<std::optional<std::time_t>, bool>> cases{
      {std::nullopt, true},
      {std::time(nullptr), true},
      {978307200, false},  // 2001-01-01
  };
  for (const auto& [at, succeeds] : cases) {
    SCOPED_TRACE(at ? std::to_string(*at) : "system clock");
    HttpRequest request;
    request.url = server_.url("/chart-server-latest.firmware");
    request.verify_time = at;
    Collected sink;
    const FetchResult fetched = https_fetch(request, sink);
    ASSERT_EQ(fetched.outcome.has_value(), succeeds) << (succeeds ? fetched.outcome.error().one_line() : "");
    if (succeeds) {
      EXPECT_TRUE(sink.body == object);
      continue;
    }
    EXPECT_EQ(fetched.outcome.error().message(), "HTTP GET " + request.url);
    EXPECT_NE(fetched.outcome.error().one_line().find("certificate"), std::string::npos)
        << fetched.outcome.error().one_line();
    EXPECT_FALSE(fetched.head_received);
  }
}

// A Range request's answer: the rest of the object with its Content-Range
// and validators; the texts show the URL given to show.
TEST_F(HttpsClientTest, RangeRequestsGetTheRestWithItsContentRange) {
  const std::string object = elf_object(10000);
  publish("chart-server", object);
  HttpRequest request;
  request.url = server_.url("/etag=abc/chart-server-latest.firmware");
  request.range_from = 4000;
  request.if_range = "\"abc\"";
  Collected sink;
  const FetchResult fetched = https_fetch(request, sink);
  ASSERT_TRUE(fetched.outcome) << fetched.outcome.error().one_line();
  EXPECT_EQ(fetched.outcome->status, 206);
  EXPECT_EQ(fetched.outcome->length, 6000U);
  EXPECT_EQ(fetched.outcome->etag, "\"abc\"");
  ASSERT_TRUE(fetched.outcome->content_range);
  EXPECT_EQ(fetched.outcome->content_range->first, 4000U);
  EXPECT_EQ(fetched.outcome->content_range->last, 9999U);
  EXPECT_EQ(fetched.outcome->content_range->complete, 10000U);
  EXPECT_TRUE(sink.body == object.substr(4000));

  request.url = server_.url("/status=404/chart-server-latest.firmware");
  request.shown_url = "https://shown.example/x";
  const FetchResult refused = https_fetch(request, sink);
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().one_line(), "HTTP 404 Not Found for https://shown.example/x");
  EXPECT_FALSE(refused.transport_failure);
}

}  // namespace
}  // namespace orvex::platform
