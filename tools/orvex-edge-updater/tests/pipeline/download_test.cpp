// The download half of the pipeline against the loopback server: bodies
// streamed to the staging file, the size limit and the free-space check,
// resumed downloads, the rate limit, a clock before the build and URLs with
// credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "engine/build_time.hpp"
#include "engine/pipeline/update.hpp"
#include "platform/child_process.hpp"
#include "support/pipeline_fixture.hpp"

namespace orvex::engine {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
namespace fs = std::filesystem;

// What every update of path-planner (no unit) reports after its download.
const std::vector<std::string> INSTALLED_PHASES{"stage", "install", "install", "done_target"};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

class DownloadTest : public testing::PipelineTest {
 protected:
  DownloadTest() { settings_.download.first_retry_wait = 1ms; }

  [[nodiscard]] std::string object_url(const std::string& path, std::string_view binary = "path-planner") const {
    return server_.url(path) + std::string(binary) + "-latest.firmware";
  }

  // The statuses of the responses the server finished.
  [[nodiscard]] std::vector<int> statuses() const {
    std::vector<int> codes;
    for (const auto& [status, bytes] : responses()) codes.push_back(status);
    return codes;
  }

  // Forgets what the server answered so far.
  void forget_requests() {
    fs::remove(request_log_);
    fs::remove(request_log_.string() + ".stats");
  }
};

// Bodies of every shape arrive whole, for a unit binary and a file-only
// one: sizes around the writer's 1 MiB chunks, no Content-Length, a slow
// body in pieces.
TEST_F(DownloadTest, StreamedBodiesOfEveryShapeAreStagedWhole) {
  struct Case {
    std::string binary;
    std::string path;
    size_t size;
    std::vector<std::string> phases;
  };
  const std::vector<std::string> unit_phases{"download", "stage", "systemd_stop", "install", "systemd_start",
                                             "done_target"};
  const std::vector<std::string> file_phases = joined({"download"}, INSTALLED_PHASES);
  const std::vector<Case> cases{
      {"path-planner", "/", 4, file_phases},
      {"path-planner", "/", 1024 * 1024, file_phases},
      {"path-planner", "/", 1024 * 1024 + 1, file_phases},
      {"chart-server", "/", 5 * 1024 * 1024 + 3, unit_phases},
      {"chart-server", "/unsized/", 2 * 1024 * 1024 + 512 * 1024, unit_phases},
      {"path-planner", "/pace=1/", 300 * 1000, file_phases},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary + " " + c.path + " " + std::to_string(c.size));
    const std::string object = elf_object(c.size, static_cast<char>('a' + c.size % 7));
    publish(c.binary, object);
    Recorded recorded;
    const auto result = run_update(c.binary, server_.url(c.path), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(recorded.phases(), c.phases);
    EXPECT_EQ(recorded.events[1].first.substr(0, 7 + std::to_string(c.size).size()),
              "Staged " + std::to_string(c.size));
    EXPECT_TRUE(read_file(bin_dir_ / c.binary) == object);
    EXPECT_EQ(mode_of(bin_dir_ / c.binary), fs::perms(0755));
    fs::remove(bin_dir_ / c.binary);
    EXPECT_TRUE(bin_entries().empty());
  }
}

// Too large for the limit or for the bin directory's file system: a clear
// error after the download event, nothing in the bin directory.
TEST_F(DownloadTest, SizeLimitAndFreeSpaceAreCheckedBeforeAnythingIsStaged) {
  const size_t size = 300 * 1000;
  publish("path-planner", elf_object(size));
  struct Case {
    std::string label;
    std::string path;
    std::uint64_t limit;
    std::uint64_t free;
    std::string error;  // empty: the update succeeds; "{url}" is the object URL
  };
  const std::string bin = bin_dir_.string();
  const std::vector<Case> cases{
      {"announced size over the limit", "/", 200 * 1000, 1ULL << 40,
       "{url} is larger than the size limit of 200000 bytes (300000 bytes announced)"},
      {"unannounced size over the limit", "/unsized/", 200 * 1000, 1ULL << 40,
       "{url} is larger than the size limit of 200000 bytes"},
      {"exactly the limit", "/", size, 1ULL << 40, ""},
      {"not enough space", "/", 1ULL << 30, 1000,
       "not enough free space in " + bin + " for {url}: 300000 bytes needed, 1000 bytes free"},
      {"exactly the space needed", "/", 1ULL << 30, size, ""},
      // Without an announced size only the writes can find the disk full.
      {"unannounced size, little space", "/unsized/", 1ULL << 30, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.download.max_object_bytes = c.limit;
    settings_.download.free_space = [free = c.free](const fs::path& dir) -> Expected<std::uint64_t> {
      EXPECT_TRUE(fs::is_directory(dir));
      return free;
    };
    Recorded recorded;
    const auto result = run_update("path-planner", server_.url(c.path), recorded.sink());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().one_line();
      fs::remove(bin_dir_ / "path-planner");
      continue;
    }
    ASSERT_FALSE(result);
    std::string error = c.error;
    error.replace(error.find("{url}"), 5, object_url(c.path));
    EXPECT_EQ(result.error().one_line(), error);
    EXPECT_EQ(recorded.phases(), std::vector<std::string>{"download"});
    EXPECT_TRUE(bin_entries().empty());
  }
}

// A real file system of 1 MiB (a tmpfs in a mount namespace of its own):
// an announced 3 MiB object fails the free-space check, one without a size
// fills the disk while it is written; both leave nothing behind. The test
// runs itself again inside the namespace, where the variable names the mount.
TEST_F(DownloadTest, SmallFileSystemRefusesOrFillsAndLeavesNothing) {
  constexpr const char* MOUNT_VARIABLE = "ORVEX_TEST_SMALL_BIN_DIR";
  if (const char* mounted = std::getenv(MOUNT_VARIABLE)) {
    const fs::path small(mounted);
    bin_dir_ = small;
    settings_.bin_dir = small;
    publish("path-planner", elf_object(3 * 1024 * 1024));
    const struct {
      std::string path;
      std::string error;  // "{url}" is the object URL
    } cases[] = {
        {"/", "not enough free space in " + small.string() + " for {url}: 3145728 bytes needed, "},
        {"/unsized/", "write staging " + small.string() + "/path-planner.tmp."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      Recorded recorded;
      const auto result = run_update("path-planner", server_.url(c.path), recorded.sink());
      ASSERT_FALSE(result);
      std::string error = c.error;
      if (const auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, object_url(c.path));
      EXPECT_TRUE(result.error().one_line().starts_with(error)) << result.error().one_line();
      if (c.path == "/unsized/") {
        EXPECT_TRUE(result.error().one_line().ends_with(": No space left on device")) << result.error().one_line();
      }
      EXPECT_EQ(recorded.phases(), std::vector<std::string>{"download"});
      // Nothing but the binary's lock file.
      EXPECT_EQ(bin_entries(), std::vector<std::string>{});
    }
    return;
  }
  if (testing::under_emulation()) GTEST_SKIP() << "the namespace would hold the emulator, not the test";
  const fs::path small = make_dir(root_ / "small");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto ran = platform::run_command(
      {"unshare", "--mount", "--map-root-user", "sh", "-c",
       "mount -t tmpfs -o size=1m tmpfs \"$1\" && shift && exec env \"$@\"", "sh", small.string(),
       std::string(MOUNT_VARIABLE) + "=" + small.string(), "ASAN_OPTIONS=detect_leaks=0", self,
       "--gtest_filter=DownloadTest.SmallFileSystemRefusesOrFillsAndLeavesNothing"});
  ASSERT_TRUE(ran) << ran.error().one_line();
  if (!ran->succeeded() && ran->stdout_bytes.find("[ RUN") == std::string::npos) {
    ORVEX_CANNOT_RUN("no mount namespace here: " << ran->stderr_bytes);
  }
  EXPECT_TRUE(ran->succeeded()) << ran->stdout_bytes << ran->stderr_bytes;
}

// A body cut off mid-way is continued where it stopped when retries are on:
// with Range and If-Range when the object can be recognised, from the start
// when it cannot or when the server sends it whole, never more often than
// allowed. Without retries the first failure ends the update, as always.
TEST_F(DownloadTest, ResumedDownloadsContinueOrStartOverAndStayBounded) {
  const size_t size = 300 * 1000;
  const std::string object = elf_object(size, 'r');
  publish("path-planner", object);
  struct Case {
    std::string label;
    std::string path;
    unsigned retries;
    std::vector<int> statuses;
    std::vector<std::uint64_t> bytes;  // body bytes of each response; empty: not checked
    bool succeeds;
  };
  const std::vector<Case> cases{
      {"206 continues after the ETag", "/etag=e1/dropfirst=100000/", 3, {200, 206}, {100000, 200000}, true},
      {"206 continues after Last-Modified", "/lastmod/dropfirst=100000/", 3, {200, 206}, {100000, 200000}, true},
      {"200 instead of 206 starts over", "/etag=e1/ranges=ignore/dropfirst=100000/", 3, {200, 200},
       {100000, 300000}, true},
      {"changed ETag: the server sends the new object whole", "/etag=seq/dropfirst=100000/", 3, {200, 200},
       {100000, 300000}, true},
      {"changed ETag in a 206: asked for whole", "/etag=seq/ifrange=ignore/dropfirst=100000/", 3,
       {200, 206, 200}, {}, true},
      {"no ETag or Last-Modified: asked for whole", "/dropfirst=100000/", 3, {200, 200}, {100000, 300000}, true},
      {"retries exhausted", "/etag=e1/drop=50000/", 2, {200, 206, 206}, {50000, 50000, 50000}, false},
      {"retries off", "/etag=off/dropfirst=100000/", 0, {200}, {100000}, false},
  };
  // The server drops "dropfirst" paths on their first request only: each
  // case has a path of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.download.retries = c.retries;
    forget_requests();
    Recorded recorded;
    const auto result = run_update("path-planner", server_.url(c.path), recorded.sink());

    const size_t retries = c.statuses.size() - 1;
    std::vector<std::string> phases{"download"};
    phases.insert(phases.end(), retries, "download_retry");
    EXPECT_EQ(statuses(), c.statuses);
    if (!c.bytes.empty()) {
      std::vector<std::uint64_t> sent;
      for (const auto& [status, bytes] : responses()) sent.push_back(bytes);
      EXPECT_EQ(sent, c.bytes);
    }
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().one_line();
      EXPECT_EQ(recorded.phases(), joined(phases, INSTALLED_PHASES));
      EXPECT_TRUE(read_file(bin_dir_ / "path-planner") == object);
      fs::remove(bin_dir_ / "path-planner");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "reading response body") << result.error().one_line();
      EXPECT_EQ(recorded.phases(), phases);
    }
    EXPECT_TRUE(bin_entries().empty());
    // Each retry says where the body stopped, why, and when it goes on.
    for (size_t i = 1; i <= retries; ++i) {
      const std::string& line = recorded.events[i].first;
      EXPECT_TRUE(line.starts_with("Download stopped after ")) << line;
      EXPECT_TRUE(line.ends_with("; retry " + std::to_string(i) + " of " + std::to_string(c.retries) + " in " +
                                 std::to_string(1 << (i - 1)) + " ms"))
          << line;
    }
  }
}

TEST_F(DownloadTest, RetryLineNamesTheBytesKeptAndTheCause) {
  publish("path-planner", elf_object(300 * 1000));
  settings_.download.retries = 1;
  Recorded recorded;
  ASSERT_TRUE(run_update("path-planner", server_.url("/etag=e1/dropfirst=100000/"), recorded.sink()));
  const std::string prefix = "Download stopped after 100000 of 300000 bytes (reading response body: ";
  EXPECT_EQ(recorded.events[1].first.substr(0, prefix.size()), prefix) << recorded.events[1].first;
  EXPECT_TRUE(recorded.events[1].second.find(R"("phase":"download_retry")") != std::string::npos);
}

// The watcher counts from the object's start across a resume, hears of the
// retry, and hears the end once.
TEST_F(DownloadTest, ProgressCountsFromTheObjectStartAcrossARetry) {
  const size_t size = 3 * 1024 * 1024;
  publish("path-planner", elf_object(size));
  settings_.download.retries = 2;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
  std::vector<unsigned> retries;
  int ends = 0;
  const DownloadProgress watcher{
      [&](std::uint64_t received, std::optional<std::uint64_t> total) { reports.emplace_back(received, total); },
      [&] { ++ends; },
      [&](unsigned retry, unsigned of, std::chrono::milliseconds) {
        retries.push_back(retry);
        EXPECT_EQ(of, 2U);
      },
      {}};
  Recorded recorded;
  ASSERT_TRUE(run_update("path-planner", server_.url("/etag=e1/dropfirst=1048576/"), recorded.sink(), watcher));
  EXPECT_EQ(retries, std::vector<unsigned>{1});
  EXPECT_EQ(ends, 1);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{size}, std::optional<std::uint64_t>(size)));
  // After the retry every report is at least the part kept.
  bool resumed = false;
  for (const auto& [received, total] : reports) {
    if (total == std::optional<std::uint64_t>(size) && received >= 1048576) resumed = true;
    if (resumed) {
      EXPECT_GE(received, 1048576U);
    }
  }
}

// The limit reaches the transfer: the body cannot arrive faster than it
// allows. (How closely it holds the rate is measured in bench/.)
TEST_F(DownloadTest, RateLimitSlowsTheBody) {
  const size_t size = 3 * 1024 * 1024;
  const std::string object = elf_object(size);
  publish("path-planner", object);
  settings_.download.max_rate = 1024 * 1024;
  Recorded recorded;
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_update("path-planner", server_.url("/"), recorded.sink());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(read_file(bin_dir_ / "path-planner") == object);
  // 3 MiB at 1 MiB/s, less the first buffer libcurl may take at once.
  EXPECT_GE(took, 1500ms);
}

// A clock before the build is wrong for certain: certificates are checked
// as at the build time and a line says so; a later clock changes nothing.
TEST_F(DownloadTest, ClockBeforeTheBuildIsReplacedByTheBuildTimeForCertificates) {
  publish("path-planner", elf_object(4096));
  const auto built = program_build_time();
  struct Case {
    std::chrono::system_clock::time_point clock;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases{
      {std::chrono::system_clock::time_point(std::chrono::seconds(978307200)),  // 2001-01-01
       joined({"download", "download_clock"}, INSTALLED_PHASES)},
      {std::chrono::system_clock::time_point(std::chrono::seconds(0)),
       joined({"download", "download_clock"}, INSTALLED_PHASES)},
      {built, joined({"download"}, INSTALLED_PHASES)},
      {std::chrono::system_clock::now(), joined({"download"}, INSTALLED_PHASES)},
  };
  for (const auto& c : cases) {
    settings_.download.wall_clock = [&c] { return c.clock; };
    Recorded recorded;
    const auto result = run_update("path-planner", server_.url("/"), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(recorded.phases(), c.phases);
    fs::remove(bin_dir_ / "path-planner");
  }
  settings_.download.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(978307200)); };
  Recorded recorded;
  ASSERT_TRUE(run_update("path-planner", server_.url("/"), recorded.sink()));
  const std::string line = recorded.events[1].first;
  EXPECT_TRUE(line.starts_with("System clock reads 2001-01-01 00:00:00 UTC, before this program was built (20"))
      << line;
  EXPECT_TRUE(line.ends_with(" UTC): checking certificates as at the build time")) << line;
}

// A base URL with a password, from the configuration or from the plan:
// the request carries the credentials (the server insists on them), and
// no line, event or error shows the password.
TEST_F(DownloadTest, PasswordOfABaseUrlIsInNoText) {
  publish("path-planner", elf_object(4096));
  const std::string secret = "s3cretPW";
  // base64("fleet:s3cretPW")
  const std::string auth = "/auth=ZmxlZXQ6czNjcmV0UFc=/Orvex/";
  const std::string port = std::to_string(server_.port());
  const std::string with_password = "https://fleet:" + secret + "@127.0.0.1:" + port;
  const std::string shown = "https://fleet:***@127.0.0.1:" + port;
  struct Case {
    std::string label;
    std::string configured;
    std::optional<std::string> plan;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases{
      {"configured", with_password + auth, std::string(" "), ""},
      {"from the plan", "", with_password + auth, ""},
      {"wrong credentials", "", with_password + "/auth=d3Jvbmc=/Orvex/",
       "HTTP 401 Unauthorized for " + shown + "/auth=d3Jvbmc=/Orvex/path-planner-latest.firmware"},
      {"not found", "", with_password + auth + "status=404/",
       "HTTP 404 Not Found for " + shown + auth + "status=404/path-planner-latest.firmware"},
      {"cut short", "", with_password + auth + "short=100/", "reading response body: "},
      {"invalid", "", "https://fleet:" + secret + "@[::1/", "Invalid base_url 'https://fleet:***@[::1/': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.base_url = c.configured;
    Recorded recorded;
    const auto result = run_update("path-planner", c.plan, recorded.sink());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().one_line();
      EXPECT_EQ(recorded.events.front().first, "Downloading " + shown + auth + "path-planner-latest.firmware");
      fs::remove(bin_dir_ / "path-planner");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().one_line().starts_with(c.error)) << result.error().one_line();
      for (const auto& text : result.error().chain()) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    for (const auto& [line, event] : recorded.events) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      EXPECT_EQ(event.find(secret), std::string::npos) << event;
    }
  }
}

}  // namespace
}  // namespace orvex::engine
