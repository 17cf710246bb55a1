// What GetStatus and --status report: the installed files (hashed once per
// version), systemd's word on each unit, the state directory's records;
// and how each update's outcome becomes its binary's last-update record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "engine/records/audit.hpp"
#include "catalogue/catalogue.hpp"
#include "engine/pipeline/fetch_tally.hpp"
#include "engine/records/recorded_update.hpp"
#include "engine/records/status.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

using orvex::testing::TempDir;
using orvex::testing::read_file;
using orvex::testing::write_file;

// SHA-256 of "abc" and of "abd".
constexpr std::string_view SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view SHA256_ABD = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

const BinaryStatus& find(const std::vector<BinaryStatus>& statuses, std::string_view name) {
  for (const BinaryStatus& status : statuses) {
    if (status.name == name) return status;
  }
  throw std::runtime_error("no status for " + std::string(name));
}

TEST(CollectStatus, EveryCatalogueBinaryInOrderWithFileUnitAndRecords) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "state");
  write_file(dir / "bin" / "chart-server", "abc");
  write_file(dir / "bin" / "chart-warmer", "abd");
  write_file(dir / "bin" / "fleet-agent", "abc");
  std::filesystem::create_directories(dir / "bin" / "path-planner");  // not a file: not installed
  write_file(dir / "state" / "chart-server.signed", "1765000000\n");
  write_file(dir / "state" / "chart-warmer.signed", "soon");  // unreadable: 0
  write_file(dir / "state" / "chart-server.last-update.json",
             R"({"result":"succeeded","message":"chart-server is up","finished_unix":1765000100})");
  write_file(dir / "state" / "fleet-agent.last-update.json",
             R"({"result":"rolled back","message":"fleet-agent did not stay up; rolled back to the previous build","finished_unix":1765000200})");
  write_file(dir / "state" / "chart-warmer.last-update.json", R"({"result":"exploded","message":"x","finished_unix":1})");
  write_file(dir / "state" / "orvex-lookup.last-update.json", "{not json");

  std::vector<std::string> asked;
  const UnitQuery units = [&asked](std::string_view unit) -> std::optional<UnitState> {
    asked.emplace_back(unit);
    if (unit == "chart-server.service") return UnitState{"inactive", "dead", 0};
    if (unit == "orvex-guide.service") return std::nullopt;  // systemd cannot be asked
    return UnitState{"active", "running", 321};
  };
  files::FileDigestCache digests;
  const auto statuses = collect_status(dir / "bin", dir / "state", digests, units);

  ASSERT_EQ(statuses.size(), catalogue::ALLOWED_BINARIES.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i].name, catalogue::ALLOWED_BINARIES[i].binary);
  EXPECT_EQ(asked, (std::vector<std::string>{"fleet-agent.service", "orvex-lookup.service", "orvex-guide.service",
                                             "chart-server.service"}));

  struct Row {
    std::string_view name;
    bool installed;
    std::uint64_t size;
    std::string_view sha256;
    std::string_view active, sub;
    std::uint32_t pid;
    std::int64_t signed_at;
    std::string_view last_result;
    std::int64_t last_finished;
  };
  const Row rows[] = {
      {"fleet-agent", true, 3, SHA256_ABC, "active", "running", 321, 0, "rolled back", 1765000200},
      {"orvex-lookup", false, 0, "", "active", "running", 321, 0, "", 0},
      {"orvex-guide-server", false, 0, "", "", "", 0, 0, "", 0},
      {"chart-server", true, 3, SHA256_ABC, "inactive", "dead", 0, 1765000000, "succeeded", 1765000100},
      {"chart-warmer", true, 3, SHA256_ABD, "", "", 0, 0, "", 0},
      {"path-planner", false, 0, "", "", "", 0, 0, "", 0},
  };
  for (const Row& row : rows) {
    const BinaryStatus& status = find(statuses, row.name);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status.installed, row.installed);
    EXPECT_EQ(status.size_bytes, row.size);
    EXPECT_EQ(status.sha256, row.sha256);
    EXPECT_EQ(status.unit_state.active_state, row.active);
    EXPECT_EQ(status.unit_state.sub_state, row.sub);
    EXPECT_EQ(status.unit_state.main_pid, row.pid);
    EXPECT_EQ(status.signature_timestamp, row.signed_at);
    EXPECT_EQ(status.last_result, row.last_result);
    EXPECT_EQ(status.last_finished_unix, row.last_finished);
    EXPECT_EQ(status.unit, std::string(catalogue::find_catalogue_entry(row.name)->unit));
    if (row.installed) {
      EXPECT_GT(status.modified_unix, 0);
    }
  }
  EXPECT_EQ(find(statuses, "chart-server").last_message, "chart-server is up");
}

TEST(CollectStatus, AMissingStateDirectoryLeavesRecordsEmpty) {
  TempDir dir;
  files::FileDigestCache digests;
  const auto statuses = collect_status(dir / "bin", dir / "no-state", digests, {});
  ASSERT_EQ(statuses.size(), catalogue::ALLOWED_BINARIES.size());
  for (const BinaryStatus& status : statuses) {
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.last_result, "");
    EXPECT_EQ(status.signature_timestamp, 0);
    EXPECT_EQ(status.unit_state, UnitState{});
  }
}

// Hashing happens once per version of a file; a file renamed over it with
// the same size and modification time is a new version (its inode).
TEST(FileDigestCache, HashesOncePerVersionAndSeesAReplacementWithSameSizeAndTime) {
  TempDir dir;
  const auto path = dir / "chart-server";
  write_file(path, "abc");
  files::FileDigestCache digests;
  auto first = digests.facts(path);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sha256, SHA256_ABC);
  auto again = digests.facts(path);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->sha256, SHA256_ABC);
  EXPECT_EQ(digests.files_hashed(), 1u);

  // Same size, same modification time, other bytes, other inode.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  write_file(dir / "staged", "abd");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "staged").c_str(), times, 0), 0);
  std::filesystem::rename(dir / "staged", path);
  auto replaced = digests.facts(path);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->sha256, SHA256_ABD);
  EXPECT_EQ((*replaced)->modified_unix, before.st_mtim.tv_sec);
  EXPECT_EQ(digests.files_hashed(), 2u);

  std::filesystem::remove(path);
  auto gone = digests.facts(path);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(LastUpdateRecord, TextRoundTripsAndForeignTextIsIgnored) {
  const LastUpdate record{"failed", "download failed: \"x\"\nline two \xc3\xa9", 1765000300, std::nullopt};
  EXPECT_EQ(parse_last_update(last_update_text(record)), record);
  for (const std::string_view bad :
       {"", "[]", R"({"result":"succeeded","message":"m"})", R"({"result":"won","message":"m","finished_unix":1})",
        R"({"result":"failed","message":7,"finished_unix":1})", R"({"result":"failed","message":"m","finished_unix":-1})",
        R"({"result":"failed","message":"m","finished_unix":1.5})"}) {
    EXPECT_EQ(parse_last_update(bad), std::nullopt) << bad;
  }
}

// What an update fetched is kept only when it was reported (firmware
// deltas on): a record without it has exactly the fields it always had,
// and a malformed value leaves the record standing without it.
TEST(LastUpdateRecord, WhatWasFetchedIsKeptWhenReported) {
  const LastUpdate plain{"succeeded", "m", 7, std::nullopt};
  EXPECT_EQ(last_update_text(plain), "{\"finished_unix\":7,\"message\":\"m\",\"result\":\"succeeded\"}\n");
  LastUpdate patched = plain;
  patched.fetched = FetchedFirmware{.patch = true, .bytes = 48213};
  EXPECT_EQ(last_update_text(patched), "{\"fetched\":\"patch\",\"fetched_bytes\":48213,\"finished_unix\":7,"
                                       "\"message\":\"m\",\"result\":\"succeeded\"}\n");
  EXPECT_EQ(parse_last_update(last_update_text(patched)), patched);
  for (const std::string_view odd :
       {R"({"fetched":"delta","fetched_bytes":1,"finished_unix":7,"message":"m","result":"succeeded"})",
        R"({"fetched":"patch","fetched_bytes":-1,"finished_unix":7,"message":"m","result":"succeeded"})",
        R"({"fetched":"full","finished_unix":7,"message":"m","result":"succeeded"})"}) {
    EXPECT_EQ(parse_last_update(odd), plain) << odd;
  }
}

TEST(Audit, WhatThePlanFetchedIsRecordedOnlyWhenReported) {
  FetchTally tally;
  tally.note(phase_event("path-planner", "stage", "m"));
  ProgressEvent patched = phase_event("path-planner", "done_target", "m");
  patched.fetched = FetchedFirmware{.patch = true, .bytes = 48213};
  ProgressEvent full = phase_event("chart-server", "done_target", "m");
  full.fetched = FetchedFirmware{.patch = false, .bytes = 1048576};
  // The "fetched" event says it too, but only the end of a binary counts.
  ProgressEvent fetched_line = phase_event("chart-server", "fetched", "m");
  fetched_line.fetched = full.fetched;
  for (const ProgressEvent& event : {patched, fetched_line, full}) tally.note(event);
  EXPECT_EQ(tally.summary(), "path-planner: patch, 48213 bytes; chart-server: full, 1048576 bytes");
  EXPECT_EQ(tally.total_bytes(), 1096789u);

  PlanRecord record;
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : plan_record_fields(record)) fields[name] = value;
  EXPECT_EQ(fields.count("ORVEX_FETCHED"), 0u);
  EXPECT_EQ(fields.count("ORVEX_FETCHED_BYTES"), 0u);
  record.fetched = tally.summary();
  record.fetched_bytes = tally.total_bytes();
  for (const auto& [name, value] : plan_record_fields(record)) fields[name] = value;
  EXPECT_EQ(fields["ORVEX_FETCHED"], "path-planner: patch, 48213 bytes; chart-server: full, 1048576 bytes");
  EXPECT_EQ(fields["ORVEX_FETCHED_BYTES"], "1096789");
}

TEST(RunRecordedUpdate, KeepsEachOutcomeAsTheBinarysLastUpdate) {
  struct Case {
    Expected<void> outcome;
    std::string_view result;
    std::string_view message;
  };
  const Case cases[] = {
      {Expected<void>(), "succeeded", "chart-server is running the new build"},
      {Error("Connection refused").with_context("download failed"), "failed",
       "download failed: Connection refused"},
      {Error("chart-server.service did not stay active; rolled back to the previous build"), "rolled back",
       "chart-server.service did not stay active; rolled back to the previous build"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    const ProgressSink sink = [&lines](std::string_view line, ProgressEvent) { lines.emplace_back(line); };
    UpdateSettings settings;
    settings.state_dir = dir / "state";
    const auto outcome = run_recorded_update(
        "chart-server", settings, sink, [&warnings](const std::string& w) { warnings.push_back(w); }, {},
        [&c](const ProgressSink& progress, const platform::DownloadProgress&) {
          report(progress, "line 1", phase_event("chart-server", "x", "first"));
          report(progress, "line 2", phase_event("chart-server", "done", "chart-server is running the new build"));
          return c.outcome;
        });
    EXPECT_EQ(outcome.has_value(), c.outcome.has_value());
    EXPECT_EQ(lines, (std::vector<std::string>{"line 1", "line 2"}));
    EXPECT_TRUE(warnings.empty());
    const auto record = parse_last_update(read_file(dir / "state" / "chart-server.last-update.json"));
    ASSERT_TRUE(record) << c.result;
    EXPECT_EQ(record->result, c.result);
    EXPECT_EQ(record->message, c.message);
    EXPECT_GT(record->finished_unix, 1700000000);
  }
}

// A state directory that cannot be used costs the record, never the
// update; only one the settings name is warned about: the default one
// missing (a build run without the package) means records are off.
TEST(RunRecordedUpdate, AStateDirectoryThatCannotBeUsedIsAWarningOnlyWhenNamed) {
  TempDir dir;
  write_file(dir / "state", "a file where the directory should be");
  for (const bool named : {true, false}) {
    for (const bool succeeds : {true, false}) {
      SCOPED_TRACE(std::string(named ? "named" : "default") + (succeeds ? ", succeeds" : ", fails"));
      UpdateSettings settings;
      settings.state_dir = dir / "state";
      settings.state_dir_named = named;
      std::vector<std::string> warnings;
      const auto outcome = run_recorded_update(
          "path-planner", settings, {}, [&warnings](const std::string& w) { warnings.push_back(w); }, {},
          [succeeds](const ProgressSink&, const platform::DownloadProgress&) -> Expected<void> {
            if (succeeds) return {};
            return Error("stage failed");
          });
      EXPECT_EQ(outcome.has_value(), succeeds);
      if (!succeeds) {
        EXPECT_EQ(outcome.error().one_line(), "stage failed");
      }
      if (!named) {
        EXPECT_TRUE(warnings.empty());
        continue;
      }
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "cannot keep the last update of 'path-planner': state directory " +
                                 (dir / "state").string() + " is not usable: not a directory");
    }
  }
}

TEST(Audit, BaseUrlLosesItsCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://firmware.example/Orvex/", "https://firmware.example/Orvex/"},
      {"https://user:secret@firmware.example:8443/Orvex/?q#f", "https://firmware.example:8443/Orvex/?q#f"},
      {"https://user@firmware.example/Orvex/", "https://firmware.example/Orvex/"},
      {"not a url user:secret@host/x", "host/x"},
      {"nope://u:p@[bad/Orvex/", "nope://[bad/Orvex/"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(base_url_without_credentials(input), expected) << input;
}

TEST(Audit, PlanRecordFieldsNameCallerTargetsResultAndLog) {
  PlanRecord record;
  record.caller.peer_address = "127.0.0.1:40000";
  record.caller.certificate_subject = "CN=hmi-1";
  record.caller.token = true;
  record.targets = {"chart-server", "fleet-agent"};
  record.base_url = "https://u:p@firmware.example/Orvex/";
  record.succeeded = false;
  record.result_message = "download failed";
  record.duration = std::chrono::milliseconds(1234);
  record.log = "line 1\nline 2\n";
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : plan_record_fields(record)) fields[name] = value;
  EXPECT_EQ(fields["MESSAGE_ID"], PLAN_MESSAGE_ID);
  EXPECT_EQ(fields["ORVEX_CALLER"], "127.0.0.1:40000, certificate CN=hmi-1, token");
  EXPECT_EQ(fields["ORVEX_CALLER_ADDRESS"], "127.0.0.1:40000");
  EXPECT_EQ(fields["ORVEX_CALLER_CERTIFICATE"], "CN=hmi-1");
  EXPECT_EQ(fields["ORVEX_CALLER_TOKEN"], "yes");
  EXPECT_EQ(fields["ORVEX_TARGETS"], "chart-server,fleet-agent");
  EXPECT_EQ(fields["ORVEX_BASE_URL"], "https://firmware.example/Orvex/");
  EXPECT_EQ(fields["ORVEX_RESULT"], "failed");
  EXPECT_EQ(fields["ORVEX_RESULT_MESSAGE"], "download failed");
  EXPECT_EQ(fields["ORVEX_DURATION_MS"], "1234");
  EXPECT_EQ(fields["ORVEX_LOG"], "line 1\nline 2\n");
  EXPECT_EQ(fields["PRIORITY"], "4");
  EXPECT_EQ(fields.count("ORVEX_CALLER_USER"), 0u);

  Caller command_line;
  command_line.command_line = true;
  command_line.user = "pi (uid 1000)";
  EXPECT_EQ(caller_text(command_line), "command line, user pi (uid 1000)");

  record.log = std::string(119999, 'x') + "\u00e9" + std::string(1000, 'y');
  for (const auto& [name, value] : plan_record_fields(record)) {
    if (name == "ORVEX_LOG") {
      EXPECT_EQ(value, std::string(119999, 'x') + "\n\u2026 (truncated)\n");
    }
  }
}

}  // namespace
}  // namespace orvex::engine
