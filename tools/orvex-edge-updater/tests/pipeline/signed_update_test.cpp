// Signed firmware through the whole pipeline: keys from the environment,
// signatures made by the real minisign tool and published beside the
// objects on the loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "engine/pipeline/update.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/minisign_tool.hpp"

namespace orvex::engine {
namespace {

using testing::MinisignKeyPair;
using testing::read_file;
using testing::split_lines;
using testing::write_file;
namespace fs = std::filesystem;

class SignedUpdateTest : public testing::PipelineTest {
 protected:
  SignedUpdateTest()
      : keys_(testing::make_minisign_key_pair(root_.path(), "release")),
        stranger_(testing::make_minisign_key_pair(root_.path(), "stranger")) {
    settings_.firmware_keys_path = keys_.public_key.string();
  }

  [[nodiscard]] fs::path object_path(std::string_view binary) const {
    return objects_ / (std::string(binary) + "-latest.firmware");
  }
  [[nodiscard]] fs::path signature_path(std::string_view binary) const {
    return objects_ / (std::string(binary) + "-latest.firmware.minisig");
  }
  [[nodiscard]] std::string object_url(std::string_view binary) const {
    return server_.url("/Orvex/" + std::string(binary) + "-latest.firmware");
  }

  // Publishes an object and its signature, as a release would.
  void publish_signed(std::string_view binary, std::string_view bytes, const MinisignKeyPair& keys,
                      const testing::MinisignSignOptions& options = {}) {
    publish(binary, bytes);
    testing::minisign_sign(keys, object_path(binary), options);
  }

  // Replaces line `index` of a published signature.
  void edit_signature_line(std::string_view binary, size_t index, const std::function<std::string(std::string)>& edit) {
    std::vector<std::string> lines = split_lines(read_file(signature_path(binary)));
    lines.at(index) = edit(lines.at(index));
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(signature_path(binary), text);
  }

  MinisignKeyPair keys_;
  MinisignKeyPair stranger_;
  Recorded recorded_;
};

TEST_F(SignedUpdateTest, PrehashedAndLegacySignaturesInstallWithTheUsualEvents) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string object = elf_object(200 * 1024, legacy ? 'l' : 'p');
    publish_signed("path-planner", object, keys_,
                   {.legacy = legacy, .trusted_comment = std::nullopt, .output = std::nullopt});
    Recorded recorded;
    fs::remove(request_log_);

    const auto result = run_update("path-planner", server_.url("/Orvex/"), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download", "stage", "install", "install", "done_target"}));
    EXPECT_TRUE(read_file(bin_dir_ / "path-planner") == object);
    // The signature first: its key, comment and time are checked before the body is asked for.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware.minisig",
                                                    "GET /Orvex/path-planner-latest.firmware"}));
  }
}

// The signature is checked over exactly the bytes staged, also when they
// came in two requests: the hash goes on over a resumed body (206) and
// starts again with a body sent whole (200).
TEST_F(SignedUpdateTest, ResumedDownloadsAreCheckedOverTheWholeStagedFile) {
  settings_.download.retries = 2;
  settings_.download.first_retry_wait = std::chrono::milliseconds(1);
  for (const bool legacy : {false, true}) {
    const std::string object = elf_object(300 * 1000, legacy ? 'L' : 'P');
    publish_signed("path-planner", object, keys_,
                   {.legacy = legacy, .trusted_comment = std::nullopt, .output = std::nullopt});
    // A path of its own for each case: the server drops a path's first answer only.
    const std::string kind = legacy ? "legacy" : "prehashed";
    for (const std::string& faults : {"/etag=" + kind + "/dropfirst=100000/",
                                      "/etag=" + kind + "/ranges=ignore/dropfirst=100000/"}) {
      SCOPED_TRACE(kind + " " + faults);
      Recorded recorded;
      const auto result = run_update("path-planner", server_.url(faults + "Orvex/"), recorded.sink());
      ASSERT_TRUE(result) << result.error().one_line();
      EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download", "download_retry", "stage", "install",
                                                             "install", "done_target"}));
      EXPECT_TRUE(read_file(bin_dir_ / "path-planner") == object);
    }
  }
}

// Every way a signature can fail: the message names the object, the cause
// the check; nothing is staged, the installed file and the unit are left
// alone, and no event follows "download". Only a signature that does not
// match the bytes needs the body: every other failure is found before the
// body is requested.
TEST_F(SignedUpdateTest, EveryFailedCheckStopsTheUpdateBeforeStaging) {
  const std::string object = elf_object(64 * 1024);
  const std::string url = object_url("chart-server");
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string cause;
    bool body_requested = false;
  };
  const std::vector<Case> cases{
      {"a flipped byte in the object",
       [&] {
         publish_signed("chart-server", object, keys_);
         std::string flipped = object;
         flipped[40000] ^= 0x20;
         publish("chart-server", flipped);
       },
       "signature does not match the file", true},
      {"signed by a key that is not trusted", [&] { publish_signed("chart-server", object, stranger_); },
       "unknown key id " + stranger_.key_id()},
      {"an edited trusted comment",
       [&] {
         publish_signed("chart-server", object, keys_);
         edit_signature_line("chart-server", 2, [](std::string line) { return line + "\tlatest"; });
       },
       "trusted comment not authentic"},
      {"another binary's signed object served in its place",
       [&] {
         publish_signed("chart-warmer", object, keys_);
         publish("chart-server", object);
         fs::copy_file(signature_path("chart-warmer"), signature_path("chart-server"),
                       fs::copy_options::overwrite_existing);
       },
       "signed for another file: 'chart-warmer-latest.firmware'"},
      {"a trusted comment without a file",
       [&] {
         publish_signed("chart-server", object, keys_,
                        {.legacy = false, .trusted_comment = "release 1.4", .output = std::nullopt});
       },
       "signed for another file: the trusted comment names no file"},
      {"no signature object",
       [&] {
         publish("chart-server", object);
         fs::remove(signature_path("chart-server"));
       },
       "cannot fetch the signature object: HTTP 404 Not Found for " + url + ".minisig"},
      {"a truncated signature",
       [&] {
         publish_signed("chart-server", object, keys_);
         const std::string text = read_file(signature_path("chart-server"));
         // Cut in the middle of the signature line.
         write_file(signature_path("chart-server"), text.substr(0, text.find('\n') + 50));
       },
       "malformed signature: expected 4 lines, found 2"},
      {"bad base64",
       [&] {
         publish_signed("chart-server", object, keys_);
         edit_signature_line("chart-server", 1, [](std::string line) { return line.replace(20, 1, "%"); });
       },
       "malformed signature: line 2: not valid base64"},
      {"unknown algorithm bytes",
       [&] {
         publish_signed("chart-server", object, keys_);
         // "R" -> "S" turns "ED" into "ID".
         edit_signature_line("chart-server", 1, [](std::string line) { return line.replace(0, 1, "S"); });
       },
       "malformed signature: line 2: unknown signature algorithm 0x4944"},
      {"a signature object over 4 KiB",
       [&] {
         publish_signed("chart-server", object, keys_);
         std::string text = read_file(signature_path("chart-server"));
         text.resize(4097, ' ');
         write_file(signature_path("chart-server"), text);
       },
       "cannot fetch the signature object: reading response body: body larger than the limit of 4096 bytes "
       "(Content-Length 4097)"},
  };
  fs::create_directories(bin_dir_);
  write_file(bin_dir_ / "chart-server", "old build");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    fs::remove(request_log_);
    Recorded recorded;
    const auto result = run_update("chart-server", server_.url("/Orvex/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "signature check failed for " + url);
    const std::vector<std::string> asked = requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /Orvex/chart-server-latest.firmware"),
              c.body_requested ? 1 : 0);
    EXPECT_EQ(result.error().one_line(), "signature check failed for " + url + ": " + c.cause);
    EXPECT_EQ(recorded.phases(), std::vector<std::string>{"download"});
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
    EXPECT_EQ(read_file(bin_dir_ / "chart-server"), "old build");
    EXPECT_TRUE(timeout_calls().empty());
  }
}

// A broken keys setting fails before anything is emitted or requested, and
// never falls back to unsigned updates.
TEST_F(SignedUpdateTest, KeysFileThatCannotBeUsedFailsBeforeTheDownload) {
  publish_signed("chart-warmer", elf_object(4096), keys_);
  const fs::path keys_file = root_ / "keys.pub";
  struct Case {
    std::string label;
    std::optional<std::string> text;  // nothing: no file at that path
    std::string cause;
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, "No such file or directory"},
      {"empty", "", "no public key"},
      {"a signature instead of a key", read_file(signature_path("chart-warmer")),
       "line 2: malformed public key: 74 bytes where 42 are expected"},
      {"a key cut short", keys_.key_line().substr(0, 40) + "\n",
       "line 1: malformed public key: 30 bytes where 42 are expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(keys_file);
    if (c.text) write_file(keys_file, *c.text);
    settings_.firmware_keys_path = keys_file.string();
    Recorded recorded;
    const auto result = run_update("chart-warmer", server_.url("/Orvex/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), "firmware public keys " + keys_file.string() + ": " + c.cause);
    EXPECT_TRUE(recorded.events.empty());
  }

  // A directory (like a FIFO or a device) is refused before it is read.
  settings_.firmware_keys_path = root_.path().string();
  const auto directory = run_update("chart-warmer", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().one_line(), "firmware public keys " + root_.path().string() + ": not a regular file");
  EXPECT_TRUE(recorded_.events.empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(bin_dir_));
}

// The version floor: the installed build's signature time, kept in the
// state directory, below which no signed build is taken. Each case starts
// from the recorded time (nothing: no record) and a signature whose trusted
// comment is given.
TEST_F(SignedUpdateTest, SignedBuildsNeverGoBehindTheInstalledBuildsSignatureTime) {
  const std::string url = object_url("chart-server");
  const fs::path record = settings_.state_dir / "chart-server.signed";
  const std::string named = "\tfile:chart-server-latest.firmware";
  const std::string installed = "the installed build (signed 2033-05-18 03:33:20 UTC)";
  struct Case {
    std::string label;
    std::optional<std::string> record_before;
    std::string trusted_comment;
    std::optional<std::string> refusal;        // the cause after the URL; nothing: installed
    std::optional<std::string> record_after;  // nothing: no record
  };
  const std::vector<Case> cases{
      {"older", "2000000000\n", "timestamp:1999999999" + named,
       "signed 2033-05-18 03:33:19 UTC, older than " + installed, "2000000000\n"},
      {"equal", "2000000000\n", "timestamp:2000000000" + named, std::nullopt, "2000000000\n"},
      {"newer", "2000000000\n", "timestamp:2000000001" + named + "\thashed", std::nullopt, "2000000001\n"},
      {"newer, the record with white space around it", " 2000000000 \r\n", named.substr(1) + "\ttimestamp:2100000000",
       std::nullopt, "2100000000\n"},
      {"no timestamp once there is a record", "2000000000\n", named.substr(1),
       "signed without a timestamp, unlike " + installed, "2000000000\n"},
      {"a timestamp that is not a number", "2000000000\n", "timestamp:2000000001x" + named,
       "signed with a timestamp that is not decimal Unix seconds, unlike " + installed, "2000000000\n"},
      {"two timestamps", "2000000000\n", "timestamp:2000000001" + named + "\ttimestamp:1",
       "signed with more than one timestamp, unlike " + installed, "2000000000\n"},
      {"no timestamp and no record yet", std::nullopt, "release 1.5" + named, std::nullopt, std::nullopt},
      {"the first signed install", std::nullopt, "timestamp:1700000000" + named, std::nullopt, "1700000000\n"},
  };
  fs::create_directories(bin_dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(settings_.state_dir);
    if (c.record_before) {
      fs::create_directories(settings_.state_dir);
      write_file(record, *c.record_before);
    }
    write_file(bin_dir_ / "chart-server", "old build");
    fs::remove(timeout_log_);
    fs::remove(request_log_);
    const std::string object = elf_object(32 * 1024, static_cast<char>('a' + c.label.size() % 20));
    publish_signed("chart-server", object, keys_,
                   {.legacy = false, .trusted_comment = c.trusted_comment, .output = std::nullopt});
    Recorded recorded;
    const auto result = run_update("chart-server", server_.url("/Orvex/"), recorded.sink());
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().one_line(), "signature check failed for " + url + ": " + *c.refusal);
      // Refused from the signature alone: the body was never asked for.
      EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/chart-server-latest.firmware.minisig"});
      EXPECT_EQ(recorded.phases(), std::vector<std::string>{"download"});
      EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
      EXPECT_EQ(read_file(bin_dir_ / "chart-server"), "old build");
      EXPECT_TRUE(timeout_calls().empty());
    } else {
      ASSERT_TRUE(result) << result.error().one_line();
      EXPECT_TRUE(read_file(bin_dir_ / "chart-server") == object);
    }
    if (c.record_after) {
      EXPECT_EQ(read_file(record), *c.record_after);
    } else {
      EXPECT_FALSE(fs::exists(record));
    }
  }
}

// minisign's own trusted comment ("timestamp:<now>\tfile:<name>\thashed")
// sets the record to the time it was signed at.
TEST_F(SignedUpdateTest, TheSignatureTimeMinisignWritesIsRecordedAfterTheInstall) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  publish_signed("path-planner", elf_object(8192), keys_);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const auto result = run_update("path-planner", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  const std::string text = read_file(settings_.state_dir / "path-planner.signed");
  ASSERT_TRUE(text.ends_with("\n"));
  const long long recorded = std::stoll(text);
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, after);
  EXPECT_EQ(text, std::to_string(recorded) + "\n");
}

// With the health window on, the record moves up only once the new build
// has passed its window: a build that was rolled back leaves it alone.
TEST_F(SignedUpdateTest, OnlyABuildThatPassesItsHealthWindowMovesTheSignatureTimeUp) {
  settings_.health_seconds = 1;
  settings_.health_poll_interval = std::chrono::milliseconds(50);
  set_env("FAKE_TIMEOUT_SHOW_SEQUENCE", (root_ / "show.txt").string());
  const fs::path record = settings_.state_dir / "chart-server.signed";
  struct Case {
    std::string label;
    std::string unit_answers;  // what `systemctl show` says during the window
    bool installed;
    std::string record_after;
  };
  const std::vector<Case> cases{
      {"the unit fails in its window", "failed failed 0 0\n", false, "2000000000\n"},
      {"the unit stays up", "active running 77 0\n", true, "2000000100\n"},
  };
  const std::string object = elf_object(16 * 1024, 'w');
  publish_signed("chart-server", object, keys_,
                 {.legacy = false, .trusted_comment = "timestamp:2000000100\tfile:chart-server-latest.firmware",
                  .output = std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(bin_dir_);
    write_file(bin_dir_ / "chart-server", "old build");
    fs::create_directories(settings_.state_dir);
    write_file(record, "2000000000\n");
    write_file(root_ / "show.txt", c.unit_answers);
    const auto result = run_update("chart-server", server_.url("/Orvex/"), recorded_.sink());
    EXPECT_EQ(static_cast<bool>(result), c.installed) << (result ? "" : result.error().one_line());
    EXPECT_EQ(read_file(bin_dir_ / "chart-server") == object, c.installed);
    EXPECT_EQ(read_file(record), c.record_after);
  }
}

// A record that cannot be a signature time stops the update before any
// request, naming the file: it is neither trusted nor quietly replaced.
TEST_F(SignedUpdateTest, DamagedSignatureTimeRecordIsAnErrorNamingIt) {
  publish_signed("chart-server", elf_object(4096), keys_);
  const fs::path record = settings_.state_dir / "chart-server.signed";
  const std::string damaged = "damaged signature time record " + record.string() + ": ";
  struct Case {
    std::string label;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"words", "yesterday\n", damaged + "not decimal Unix seconds"},
      {"a negative time", "-5\n", damaged + "not decimal Unix seconds"},
      {"two numbers", "2000000000 2000000001\n", damaged + "not decimal Unix seconds"},
      {"a fraction", "2000000000.5\n", damaged + "not decimal Unix seconds"},
      {"a NUL byte", std::string("2000\0" "000\n", 9), damaged + "not decimal Unix seconds"},
      {"empty", "", damaged + "empty; expected the decimal Unix seconds of a signature"},
      {"only white space", " \n", damaged + "empty; expected the decimal Unix seconds of a signature"},
      {"beyond time_t", "9223372036854775808\n", damaged + "larger than any Unix time"},
      {"beyond 64 bits", "123456789012345678901234567890\n", damaged + "larger than any Unix time"},
  };
  fs::create_directories(settings_.state_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(record, c.text);
    fs::remove(request_log_);
    Recorded recorded;
    const auto result = run_update("chart-server", server_.url("/Orvex/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), c.error);
    EXPECT_TRUE(recorded.events.empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(read_file(record), c.text);
    EXPECT_FALSE(fs::exists(bin_dir_ / "chart-server"));
  }

  // Something that is no file at all is named too.
  fs::remove(record);
  fs::create_directories(record);
  const auto directory = run_update("chart-server", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().one_line().starts_with("cannot read " + record.string() + ": "))
      << directory.error().one_line();
}

// Without keys nothing changes: not even a request for the signature,
// although one is published. The setting is read at every update.
TEST_F(SignedUpdateTest, WithoutKeysNoSignatureIsRequested) {
  const std::string object = elf_object(4096);
  publish_signed("path-planner", object, keys_);
  write_file(signature_path("path-planner"), "not a signature\n");
  {
    settings_.firmware_keys_path.clear();
    fs::remove(request_log_);
    Recorded recorded;
    const auto result = run_update("path-planner", server_.url("/Orvex/"), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(recorded.events.size(), 5U);
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware"});
    // No signature time is kept for an unsigned install.
    EXPECT_FALSE(fs::exists(settings_.state_dir));
  }

  settings_.firmware_keys_path = keys_.public_key.string();
  const auto signed_only = run_update("path-planner", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_FALSE(signed_only);
  EXPECT_EQ(signed_only.error().one_line(), "signature check failed for " + object_url("path-planner") +
                                                ": malformed signature: expected 4 lines, found 1");
}

}  // namespace
}  // namespace orvex::engine
