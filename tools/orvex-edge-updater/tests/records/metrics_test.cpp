// The metrics file: its counters kept across runs, its text, and the file
// itself under concurrent writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "catalogue/catalogue.hpp"
#include "engine/records/metrics_text.hpp"
#include "engine/records/update_counters.hpp"
#include "engine/records/update_records.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

namespace fs = std::filesystem;
using orvex::testing::read_file;
using orvex::testing::TempDir;
using orvex::testing::write_file;

// The counters file is untrusted: what is not a counter of a catalogue
// binary is left out, the rest is read.
TEST(UpdateCounters, ReadOnlyWhatIsACounterOfACatalogueBinary) {
  const std::vector<std::pair<std::string, Counters>> cases{
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"no-such-binary":{"succeeded":3}})", {}},
      {R"({"chart-server":"three"})", {}},
      {R"({"chart-server":{"succeeded":3,"failed":-1,"rolled_back":1.5,"rollbacks":"2","download_bytes":18446744073709551615}})",
       {{"chart-server", {3, 0, 0, 0, 18446744073709551615ULL}}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_counters(text), expected);
  }
  const Counters counters{{"fleet-agent", {1, 2, 3, 4, 5}}, {"path-planner", {0, 0, 0, 0, 9}}};
  EXPECT_EQ(parse_counters(counters_text(counters)), counters);
}

TEST(MetricsText, LabelValuesAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"}, {"a\\b", "a\\\\b"}, {"say \"hi\"", "say \\\"hi\\\""}, {"two\nlines", "two\\nlines"}, {"", ""}};
  for (const auto& [value, escaped] : cases) EXPECT_EQ(escape_label_value(value), escaped);
}

MetricsSnapshot sample_snapshot() {
  MetricsSnapshot snapshot;
  snapshot.version = "1.2.3";
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    BinaryStatus status;
    status.name = std::string(entry.binary);
    snapshot.binaries.push_back(status);
  }
  BinaryStatus& chart = snapshot.binaries[3];
  chart.installed = true;
  chart.sha256 = std::string(64, 'a');
  chart.signature_timestamp = 1765000000;
  chart.last_result = "rolled back";
  chart.last_finished_unix = 1766000000;
  BinaryStatus& planner = snapshot.binaries[5];
  planner.installed = true;
  planner.sha256 = std::string(64, 'b');
  snapshot.counters = {{"chart-server", {2, 1, 1, 1, 4096}}};
  return snapshot;
}

// The series an operator queries, with their labels, and HELP and TYPE
// lines before every family's samples.
TEST(MetricsText, NamesLabelsAndValues) {
  const std::string text = metrics_text(sample_snapshot());
  const std::string a64(64, 'a');
  for (const std::string& line : std::vector<std::string>{
           "orvex_edge_updater_info{version=\"1.2.3\"} 1",
           "orvex_edge_updater_installed{binary=\"fleet-agent\"} 0",
           "orvex_edge_updater_installed{binary=\"chart-server\"} 1",
           "orvex_edge_updater_build_info{binary=\"chart-server\",sha256=\"" + a64 + "\",signed_at=\"1765000000\"} 1",
           "orvex_edge_updater_build_info{binary=\"path-planner\",sha256=\"" + std::string(64, 'b') +
               "\",signed_at=\"\"} 1",
           "orvex_edge_updater_last_update_timestamp_seconds{binary=\"chart-server\"} 1766000000",
           "orvex_edge_updater_last_update_result{binary=\"chart-server\",result=\"succeeded\"} 0",
           "orvex_edge_updater_last_update_result{binary=\"chart-server\",result=\"failed\"} 0",
           "orvex_edge_updater_last_update_result{binary=\"chart-server\",result=\"rolled_back\"} 1",
           "orvex_edge_updater_updates_total{binary=\"chart-server\",result=\"succeeded\"} 2",
           "orvex_edge_updater_updates_total{binary=\"chart-server\",result=\"rolled_back\"} 1",
           "orvex_edge_updater_updates_total{binary=\"fleet-agent\",result=\"failed\"} 0",
           "orvex_edge_updater_rollbacks_total{binary=\"chart-server\"} 1",
           "orvex_edge_updater_download_bytes_total{binary=\"chart-server\"} 4096",
           "orvex_edge_updater_download_bytes_total{binary=\"path-planner\"} 0",
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // Binaries without a file or a record have no such series.
  EXPECT_EQ(text.find("build_info{binary=\"fleet-agent\""), std::string::npos);
  EXPECT_EQ(text.find("last_update_result{binary=\"path-planner\""), std::string::npos);

  std::set<std::string> described;
  for (const std::string& line : orvex::testing::split_lines(text)) {
    std::smatch match;
    if (std::regex_match(line, match, std::regex(R"(# (HELP|TYPE) (\w+) .+)"))) {
      described.insert(match[1].str() + " " + match[2].str());
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"((\w+)\{.*\} \d+)"))) << line;
    EXPECT_TRUE(described.count("HELP " + match[1].str()) && described.count("TYPE " + match[1].str())) << line;
  }
}

// With the release index on: the accepted index, the last check, which
// binaries it held back and the patch and full fetches; with it off none
// of these families is there.
TEST(MetricsText, ReleaseIndexSeriesOnlyWithTheReleaseIndexOn) {
  MetricsSnapshot snapshot = sample_snapshot();
  EXPECT_EQ(metrics_text(snapshot).find("release"), std::string::npos);
  EXPECT_EQ(metrics_text(snapshot).find("fetches_total"), std::string::npos);

  snapshot.counters["path-planner"].patch_fetches = 3;
  snapshot.counters["path-planner"].full_fetches = 1;
  snapshot.release = MetricsSnapshot::Release{std::nullopt};
  const std::string before_check = metrics_text(snapshot);
  EXPECT_EQ(before_check.find("release_index_sequence"), std::string::npos);
  EXPECT_NE(before_check.find("\norvex_edge_updater_fetches_total{binary=\"path-planner\",kind=\"patch\"} 3\n"),
            std::string::npos);

  snapshot.release->check =
      ReleaseCheck{1'800'000'100, 12, 1'800'604'800, {{"chart-server", {std::string(64, 'c'), "held_back"}}}};
  const std::string text = metrics_text(snapshot);
  for (const std::string& line : std::vector<std::string>{
           "orvex_edge_updater_release_index_sequence 12",
           "orvex_edge_updater_release_index_expiry_timestamp_seconds 1800604800",
           "orvex_edge_updater_release_last_check_timestamp_seconds 1800000100",
           "orvex_edge_updater_held_back{binary=\"chart-server\"} 1",
           "orvex_edge_updater_held_back{binary=\"fleet-agent\"} 0",
           "orvex_edge_updater_fetches_total{binary=\"path-planner\",kind=\"full\"} 1",
           "orvex_edge_updater_fetches_total{binary=\"chart-server\",kind=\"patch\"} 0",
           "# TYPE orvex_edge_updater_fetches_total counter",
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// The fetch counters are kept only once there is one, so a counters file
// of updates that never say how they fetched stays as it was.
TEST(UpdateCounters, FetchCountersAreWrittenOnlyWhenCounted) {
  Counters counters{{"chart-server", {1, 0, 0, 0, 10}}};
  EXPECT_EQ(counters_text(counters).find("fetches"), std::string::npos);
  counters["chart-server"].patch_fetches = 2;
  const Counters back = parse_counters(counters_text(counters));
  EXPECT_EQ(back.at("chart-server").patch_fetches, 2u);
  EXPECT_EQ(back.at("chart-server").full_fetches, 0u);
  EXPECT_EQ(counters_text(counters).find("full_fetches"), std::string::npos);
}

class UpdateRecords : public ::testing::Test {
 protected:
  UpdateRecords() {
    settings_.bin_dir = root_ / "bin";
    settings_.state_dir = root_ / "state";
    settings_.metrics_dir = root_ / "metrics";
    fs::create_directories(settings_.bin_dir);
    fs::create_directories(settings_.metrics_dir);
    write_file(settings_.bin_dir / "chart-server", "\x7F" "ELF build");
  }

  [[nodiscard]] std::string metrics() const { return read_file(settings_.metrics_dir / METRICS_FILE_NAME); }

  TempDir root_;
  UpdateSettings settings_;
};

// Counters live in the state directory and add up across runs; the file is
// rewritten after each update, readable by node_exporter's user.
TEST_F(UpdateRecords, CountersAddUpInTheStateDirectory) {
  EXPECT_TRUE(keep_update_records(settings_, "chart-server", {"succeeded", "done", 1766000000, std::nullopt}, 1000).empty());
  EXPECT_TRUE(keep_update_records(settings_, "chart-server", {"rolled back", "bad", 1766000100, std::nullopt}, 500).empty());
  const Counters kept = parse_counters(read_file(settings_.state_dir / "counters.json"));
  EXPECT_EQ(kept.at("chart-server"), (BinaryCounters{1, 0, 1, 1, 1500}));
  const std::string text = metrics();
  EXPECT_NE(text.find("\norvex_edge_updater_download_bytes_total{binary=\"chart-server\"} 1500\n"), std::string::npos);
  EXPECT_NE(text.find("\norvex_edge_updater_rollbacks_total{binary=\"chart-server\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("result=\"rolled_back\"} 1\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((settings_.metrics_dir / METRICS_FILE_NAME).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644U);
}

// Records off (a default state directory that cannot be used): no word,
// and the counters are this process's own.
TEST_F(UpdateRecords, WithRecordsOffCountersComeFromMemory) {
  write_file(root_ / "state-file", "not a directory");
  settings_.state_dir = root_ / "state-file";
  const Counters before = process_counters();
  const std::uint64_t earlier = before.contains("fleet-agent") ? before.at("fleet-agent").failed : 0;
  EXPECT_TRUE(keep_update_records(settings_, "fleet-agent", {"failed", "no", 1766000000, std::nullopt}, 7).empty());
  EXPECT_NE(metrics().find("updates_total{binary=\"fleet-agent\",result=\"failed\"} " + std::to_string(earlier + 1) +
                           "\n"),
            std::string::npos);
}

// Metrics off (no metrics directory): the last update is kept, and nothing
// is written or counted for metrics, not even in this process.
TEST_F(UpdateRecords, WithMetricsOffNothingIsCounted) {
  settings_.metrics_dir.clear();
  const Counters before = process_counters();
  EXPECT_TRUE(keep_update_records(settings_, "chart-server", {"succeeded", "done", 1766000000, std::nullopt}, 10).empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings_.state_dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"chart-server.last-update.json"});

  write_file(root_ / "state-file", "not a directory");
  settings_.state_dir = root_ / "state-file";
  EXPECT_TRUE(keep_update_records(settings_, "chart-server", {"failed", "no", 1766000100, std::nullopt}, 10).empty());
  EXPECT_EQ(process_counters(), before);
}

// A metrics directory that cannot be written is one warning naming the
// file; the records are kept all the same.
TEST_F(UpdateRecords, UnwritableMetricsDirectoryIsAWarning) {
  settings_.metrics_dir = root_ / "missing";
  const auto warnings = keep_update_records(settings_, "chart-server", {"succeeded", "done", 1766000000, std::nullopt}, 0);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0], "cannot write the metrics file " + (root_ / "missing" / METRICS_FILE_NAME).string() +
                             ": No such file or directory");
  EXPECT_TRUE(fs::exists(settings_.state_dir / "chart-server.last-update.json"));
}

// Two processes rewriting the file while it is read: every read sees a
// whole file, and no writer fails.
TEST_F(UpdateRecords, ConcurrentWritersLeaveAWholeFile) {
  ASSERT_FALSE(refresh_metrics(settings_));
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < 150; ++i) failures += refresh_metrics(settings_) ? 1 : 0;
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  const std::string last_line = "orvex_edge_updater_download_bytes_total{binary=\"path-planner\"} 0\n";
  for (int i = 0; i < 300; ++i) {
    const std::string text = metrics();
    ASSERT_TRUE(text.starts_with("# HELP orvex_edge_updater_info ") && text.ends_with(last_line)) << text.size();
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings_.metrics_dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(METRICS_FILE_NAME)});
}

}  // namespace
}  // namespace orvex::engine
