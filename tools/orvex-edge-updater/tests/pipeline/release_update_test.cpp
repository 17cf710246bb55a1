// Updates that go by the signed release index: the index fetched and
// refused as the rules say, and per target nothing, a listed patch or the
// full object, never a build the index does not name.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/pipeline/update.hpp"
#include "engine/records/release_record.hpp"
#include "engine/records/state_store.hpp"
#include "files/file_digest.hpp"
#include "support/minisign_tool.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/release_index_file.hpp"
#include "support/synthetic_builds.hpp"

namespace orvex::engine {
namespace {

using testing::build_of;
using testing::index_build;
using testing::IndexBuild;
using testing::IndexContents;
using testing::object_file_name;
using testing::patch_between;
using testing::read_file;
using testing::rebuilt;
using testing::write_file;
namespace fs = std::filesystem;

// The one binary every update here is run for, whatever else an index lists.
constexpr std::string_view BINARY = "chart-server";
constexpr std::int64_t DAY = 24 * 3600;

// Indexes are dated from the real clock, so that they are current whenever the tests run.
std::int64_t now_unix() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Starts each test with the release mode on, a key pair whose public half is configured, a machine
// id, and installed_ in place as the chart server. A test then puts an index and objects into
// objects_, calls update(), and judges the run by the requests, the recorded events, the binary on
// disk and the state directory.
class ReleaseUpdateTest : public testing::PipelineTest {
 protected:
  // The base class is built first, so root_ exists when the keys are made in it. The members below
  // are initialised before this body runs, so installed_ can be written here.
  ReleaseUpdateTest() : keys_(testing::make_minisign_key_pair(root_.path(), "release")) {
    settings_.firmware_keys_path = keys_.public_key.string();
    settings_.firmware_release = true;
    settings_.machine_id_path = root_ / "machine-id";
    write_file(settings_.machine_id_path, "0123456789abcdef0123456789abcdef\n");
    fs::create_directories(bin_dir_);
    write_file(bin_dir_ / std::string(BINARY), installed_);
  }

  // An index of `builds`, published a minute ago, expiring in a week.
  static IndexContents index_of(std::vector<IndexBuild> builds, std::uint64_t sequence = 1) {
    // The sequence stays 1 unless given, so a second, different index in the same state directory
    // needs a higher one to be accepted.
    return {sequence, now_unix() - 60, now_unix() + 7 * DAY, std::move(builds)};
  }

  // Replaces release.json and its signature together. A null `keys` means the fixture's own pair,
  // the one the updater is set to accept; passing another makes a signature by an unknown key.
  void serve(const IndexContents& index, const testing::MinisignKeyPair* keys = nullptr) {
    testing::write_release_index(objects_, testing::release_index_json(index), index.published_at,
                                 keys != nullptr ? keys : &keys_);
  }

  // Files lie flat in objects_ under the last part of the requested path, though the requests
  // carry directories such as builds/chart-server/. The name is derived from the bytes.
  void serve_object(const std::string& bytes) { write_file(objects_ / object_file_name(bytes), bytes); }

  // What was asked for, without the index and its signature.
  [[nodiscard]] std::vector<std::string> object_requests() const {
    std::vector<std::string> objects;
    for (const std::string& line : requests()) {
      // Both endings are needed, since the signature's name does not end in "/release.json".
      if (!line.ends_with("/release.json") && !line.ends_with("/release.json.minisig")) objects.push_back(line);
    }
    return objects;
  }

  // Directories in `base_path` such as "etag=content" or "busy=2" switch the test server's
  // behaviour for that run.
  Expected<void> update(const std::string& base_path = "/Orvex/") {
    return run_update(BINARY, server_.url(base_path), recorded_.sink());
  }

  // Opens the store afresh, so it sees what reached the disk.
  [[nodiscard]] std::optional<ReleaseCheck> check_record() const {
    return read_release_check(StateStore(settings_.state_dir));
  }

  testing::MinisignKeyPair keys_;
  const std::string installed_ = build_of(64 * 1024, 1);
  // Built from installed_, which must therefore be declared before it: members are initialised in
  // the order of declaration.
  const std::string next_ = rebuilt(installed_, 2);
  const std::string other_ = build_of(64 * 1024, 3);
  Recorded recorded_;
};

TEST_F(ReleaseUpdateTest, PublishedBuildIsFetchedWholeFromTheIndexAndInstalled) {
  serve(index_of({index_build("chart-server", next_)}));
  serve_object(next_);
  const auto result = update();
  ASSERT_TRUE(result) << result.error().one_line();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binaries.
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == next_);
  // No object signature and no "-latest" name: the index names the object.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/release.json", "GET /Orvex/release.json.minisig",
                                                  "GET /Orvex/builds/chart-server/" + object_file_name(next_)}));
  // The build is downloaded and staged before the stop, so the unit is down only while the file is
  // put in place.
  EXPECT_EQ(recorded_.phases(), (std::vector<std::string>{"download", "stage", "fetched", "systemd_stop", "install",
                                                          "systemd_start", "done_target"}));
  const auto seen = check_record();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sequence, 1u);
  EXPECT_EQ(seen->binaries.at("chart-server").outcome, "fetched");
  EXPECT_TRUE(fs::exists(settings_.state_dir / std::string(KEPT_RELEASE_FILE)));
  EXPECT_FALSE(fs::exists(settings_.state_dir / "chart-server.signed"));
}

// The installed build is the published one: one line, nothing fetched, no
// stop or start. Asked again, the server's 304 keeps the accepted copy and
// its signature, so not even the signature comes again.
TEST_F(ReleaseUpdateTest, UnchangedBuildFetchesAndRestartsNothingAndA304CostsNoBody) {
  serve(index_of({index_build("chart-server", installed_)}));
  for (int run = 0; run < 2; ++run) {
    const auto result = update("/Orvex/etag=content/");
    ASSERT_TRUE(result) << result.error().one_line();
  }
  const std::string prefix = files::sha256_hex(installed_).substr(0, 12);
  ASSERT_EQ(recorded_.events.size(), 2u);
  EXPECT_EQ(recorded_.events[0].first, "orvex-edge-updater: 'chart-server' is already build " + prefix);
  EXPECT_EQ(recorded_.phases(), (std::vector<std::string>{"unchanged", "unchanged"}));
  // The first run asks for the index and its signature, the second for the index alone.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/etag=content/release.json",
                                                  "GET /Orvex/etag=content/release.json.minisig",
                                                  "GET /Orvex/etag=content/release.json"}));
  ASSERT_EQ(responses().size(), 3u);
  // Status and body bytes of the second run's only request.
  EXPECT_EQ(responses()[2], (std::pair<int, std::uint64_t>{304, 0}));
  EXPECT_TRUE(timeout_calls().empty());
  EXPECT_EQ(check_record()->binaries.at("chart-server").outcome, "unchanged");
}

// Targets the plan leaves as they are, each with its one line; only a
// rollout to everyone reaches a device without a machine id.
TEST_F(ReleaseUpdateTest, NotPublishedAndHeldBackFetchNothing) {
  // `change` edits the index before it is signed, so each case serves a valid one. `line_has` is
  // looked for in the run's first event, and not at all when `phase` is "fetched".
  struct Case {
    const char* what;
    std::function<void(IndexContents&)> change;
    bool machine_id;
    std::string phase;
    std::string line_has;
  };
  // The last two held-back rows and the two fetched ones sit on the boundaries. 13.79 % is 1379
  // hundredths, which bucket 1379 is not below, while 13.8 % is 1380, which it is. Without an id
  // 99.99 % is still not everyone, but 100 %, which the unchanged index carries, is.
  const std::vector<Case> cases{
      {"not in the index", [](IndexContents& index) { index.binaries[0].binary = "path-planner"; }, true,
       "not_published", "publishes no build of 'chart-server'"},
      {"0 %", [](IndexContents& index) { index.binaries[0].percent = "0"; }, true, "held_back",
       "rolled out to 0 % of devices, not yet to this one"},
      // Bucket 1379 for "seq-1": outside 13.79 %.
      {"outside 13.79 %", [](IndexContents& index) { index.binaries[0].percent = "13.79"; }, true, "held_back",
       "rolled out to 13.79 % of devices"},
      {"99.99 % without a machine id", [](IndexContents& index) { index.binaries[0].percent = "99.99"; }, false,
       "held_back", "no machine id (no machine id in"},
      {"13.8 %, inside", [](IndexContents& index) { index.binaries[0].percent = "13.8"; }, true, "fetched", ""},
      {"100 % without a machine id", [](IndexContents&) {}, false, "fetched", ""},
  };
  // The object is there in every case, so when it is not requested that is the plan's decision and
  // not a missing file.
  serve_object(next_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(bin_dir_ / std::string(BINARY), installed_);
    // Every case serves sequence 1 with other bytes. Against an index kept from the case before,
    // that would be refused as the same sequence with different contents.
    fs::remove_all(settings_.state_dir);
    write_file(request_log_, "");
    if (c.machine_id) {
      write_file(settings_.machine_id_path, "0123456789abcdef0123456789abcdef\n");
    } else {
      fs::remove(settings_.machine_id_path);
    }
    IndexContents index = index_of({index_build("chart-server", next_)});
    c.change(index);
    serve(index);
    // The checks below read events[0], so events of earlier cases must be gone.
    recorded_ = {};
    const auto result = update();
    ASSERT_TRUE(result) << result.error().one_line();
    if (c.phase == "fetched") {
      EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == next_);
      continue;
    }
    EXPECT_EQ(recorded_.phases(), std::vector<std::string>{c.phase});
    EXPECT_NE(recorded_.events[0].first.find(c.line_has), std::string::npos) << recorded_.events[0].first;
    EXPECT_TRUE(object_requests().empty());
    EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == installed_);
    EXPECT_EQ(check_record()->binaries.at("chart-server").outcome, c.phase);
  }
}

TEST_F(ReleaseUpdateTest, PatchTheIndexListsForTheInstalledBuildIsTheOnlyObjectFetched) {
  const std::string patch = patch_between(installed_, next_);
  IndexBuild build = index_build("chart-server", next_);
  // The name joins the digest of the base and that of the result.
  const std::string patch_name = files::sha256_hex(installed_) + "-" + build.sha256 + ".patch";
  build.patches.push_back({files::sha256_hex(installed_), "patches/chart-server/" + patch_name, patch.size(),
                           files::sha256_hex(patch)});
  serve(index_of({build}));
  // The full object is not served, so a run that fell back to it would fail.
  write_file(objects_ / patch_name, patch);
  const auto result = update();
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == next_);
  EXPECT_EQ(object_requests(), std::vector<std::string>{"GET /Orvex/patches/chart-server/" + patch_name});
  // The closing event also says which way the build came.
  EXPECT_NE(recorded_.events.back().second.find("\"fetched\":\"patch\""), std::string::npos);
}

// A listed patch whose result is another build is not used: the full
// object is, and it is the index's build.
TEST_F(ReleaseUpdateTest, PatchToAnotherBuildFallsBackToTheFullObject) {
  // A sound patch from the installed build, but to other_. Its size and digest match what the
  // index lists, so the download passes and only the rebuilt result shows the mismatch.
  const std::string patch = patch_between(installed_, other_);
  IndexBuild build = index_build("chart-server", next_);
  build.patches.push_back({files::sha256_hex(installed_), "patches/p.patch", patch.size(), files::sha256_hex(patch)});
  serve(index_of({build}));
  write_file(objects_ / "p.patch", patch);
  serve_object(next_);
  const auto result = update();
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == next_);
  // The patch is tried first, and its failure costs one more request, not the update.
  EXPECT_EQ(object_requests(), (std::vector<std::string>{"GET /Orvex/patches/p.patch",
                                                         "GET /Orvex/builds/chart-server/" + object_file_name(next_)}));
  const std::vector<std::string> phases = recorded_.phases();
  EXPECT_NE(std::find(phases.begin(), phases.end(), "patch_rejected"), phases.end());
}

// A mirror that serves one binary's object under another's name: the bytes
// are a real build, but not the one the index names, so nothing is
// installed and the unit is never stopped.
TEST_F(ReleaseUpdateTest, MirrorThatSwapsTwoObjectsIsNeverInstalled) {
  const IndexBuild chart = index_build("chart-server", next_);
  const IndexBuild planner = index_build("path-planner", other_);
  serve(index_of({chart, planner}));
  // Each file holds the other's bytes. Both are builds this signed index lists, so it is not
  // enough that the bytes match some entry; they must match the entry of the binary being updated.
  write_file(objects_ / object_file_name(next_), other_);
  write_file(objects_ / object_file_name(other_), next_);
  const auto result = update();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().one_line().find("is not the build the release index names"), std::string::npos)
      << result.error().one_line();
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == installed_);
  // The rejected download leaves no staging file beside the binary.
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
  EXPECT_TRUE(timeout_calls().empty());
}

// Every refusal: a clear error, no object fetched, nothing installed.
TEST_F(ReleaseUpdateTest, RefusedIndexInstallsNothing) {
  // A genuine key pair that the settings do not name, so its signature is well formed but not by
  // an accepted key.
  const testing::MinisignKeyPair stranger = testing::make_minisign_key_pair(root_.path(), "stranger");
  struct Case {
    const char* what;
    // Serves the index (after whatever must be accepted first).
    std::function<void()> setup;
    std::string says;
  };
  const IndexBuild build = index_build("chart-server", next_);
  const IndexBuild installed = index_build("chart-server", installed_);
  // Accepts an index of the installed build first, as a past plan did.
  const auto accept = [this, installed](std::uint64_t sequence, std::int64_t published_at) {
    // The index names the installed build, so this run fetches no object and leaves the index
    // behind as the accepted one. A failed ASSERT here leaves only the lambda, not the test.
    serve({sequence, published_at, published_at + 7 * DAY, {installed}});
    ASSERT_TRUE(update());
  };
  // The setups run one by one in the loop below, after each reset, and not while this table is
  // built.
  const std::vector<Case> cases{
      {"no signature", [&] { serve(index_of({build})); fs::remove(objects_ / "release.json.minisig"); },
       "cannot fetch its signature"},
      {"another key", [&] { serve(index_of({build}), &stranger); }, "its signature check failed"},
      {"signed for another file",
       [&] {
         const IndexContents index = index_of({build});
         // The key and the bytes are right; only the file name that was signed differs.
         testing::write_release_index(objects_, testing::release_index_json(index), index.published_at, &keys_,
                                      "other.json");
       },
       "signed for another file: 'other.json'"},
      {"changed after signing",
       [&] {
         serve(index_of({build}));
         std::string text = read_file(objects_ / "release.json");
         // The text searched for is 12 characters long, so exactly the digit changes. The result
         // is still a valid index with a higher sequence, which leaves the signature as the one
         // thing that can refuse it.
         text.replace(text.find("\"sequence\":1"), 12, "\"sequence\":9");
         write_file(objects_ / "release.json", text);
       },
       "its signature check failed"},
      {"expired",
       [&] {
         IndexContents index = index_of({build});
         index.expires_at = now_unix() - 1;
         serve(index);
       },
       "it expired"},
      {"lower sequence", [&] { accept(5, now_unix() - 60); serve(index_of({build}, 4)); },
       "its sequence 4 is behind the accepted index's 5"},
      {"same sequence, other bytes", [&] { accept(5, now_unix() - 60); serve(index_of({build}, 5)); },
       "its sequence 5 is the accepted index's, but its contents are not"},
      // The clock reads 1970: the accepted index's publication is the floor.
      {"expired before the accepted index was published",
       [&] {
         // The accepted index is dated a day ahead, and the next one expires half a day ahead. A
         // clock at 1970 alone would find that one current; measured against the accepted
         // publication it is half a day too old. Its sequence of 2 keeps the sequence rule from
         // refusing it first.
         accept(1, now_unix() + DAY);
         settings_.download.wall_clock = [] { return std::chrono::system_clock::time_point{}; };
         IndexContents index = index_of({build}, 2);
         index.expires_at = now_unix() + DAY / 2;
         serve(index);
       },
       "it expired"},
      {"not JSON", [&] { testing::write_release_index(objects_, "{\"format\":1,", 0, &keys_); }, "not valid JSON"},
      {"a binary outside the catalogue",
       [&] {
         IndexBuild odd = build;
         odd.binary = "sshd";
         // The chart server's own entry is good, yet one unknown name refuses the whole index.
         serve(index_of({build, odd}));
       },
       "binary 'sshd' is not one this device deploys"},
      {"an object leaving the base URL",
       [&] {
         IndexBuild odd = build;
         odd.object = "../../etc/x.firmware";
         serve(index_of({odd}));
       },
       "not a plain relative path"},
      {"an unusable state directory",
       [&] {
         serve(index_of({build}));
         fs::remove_all(settings_.state_dir);
         // A plain file stands where the directory should be, so no accepted index could be kept
         // there.
         write_file(settings_.state_dir, "a file");
       },
       "the release mode needs the state directory"},
  };
  // The wanted object is on offer throughout, so an empty request list means the refusal came
  // before any fetch.
  serve_object(next_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Drops what the case before had accepted: a kept sequence of 5 would refuse the later indexes
    // with sequence 1 for the wrong reason. The path may also be a plain file by now, and errors
    // are ignored.
    fs::remove_all(settings_.state_dir, ignored);
    fs::remove(settings_.state_dir, ignored);
    // Undoes the 1970 clock, which would otherwise stay for the cases after it.
    settings_.download.wall_clock = nullptr;
    write_file(bin_dir_ / std::string(BINARY), installed_);
    c.setup();
    // Cleared only after the setup, because accepting an earlier index makes requests of its own.
    write_file(request_log_, "");
    const auto result = update();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().one_line().find(c.says), std::string::npos) << result.error().one_line();
    EXPECT_TRUE(object_requests().empty());
    EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == installed_);
  }
}

// With the setting off an index at the base URL changes nothing: the same
// requests and the same events as without one.
TEST_F(ReleaseUpdateTest, SettingOffIgnoresTheIndex) {
  settings_.firmware_release = false;
  settings_.firmware_keys_path.clear();
  std::vector<std::vector<std::pair<std::string, std::string>>> events;
  std::vector<std::vector<std::string>> asked;
  for (const bool with_index : {false, true}) {
    // This index names the installed build while the "-latest" object is next_. If it were read,
    // the run would report "unchanged" and fetch nothing, so the difference could not be missed.
    if (with_index) serve(index_of({index_build("chart-server", installed_)}));
    write_file(bin_dir_ / std::string(BINARY), installed_);
    write_file(request_log_, "");
    publish(BINARY, next_);
    recorded_ = {};
    ASSERT_TRUE(update());
    asked.push_back(requests());
    // The staging file's name differs from run to run; the rest may not.
    for (auto& [line, text] : recorded_.events) {
      for (std::string* s : {&line, &text}) {
        // Cuts the marker and the digits after it: in "x.tmp.4821 y" the marker is at 1, the
        // digits start at 1 + 5 and end before 10, so 9 characters go and "x y" is left. Digits
        // that run to the end give npos, and erase stops at the end of the string.
        const std::size_t at = s->find(".tmp.");
        if (at != std::string::npos) s->erase(at, s->find_first_not_of("0123456789", at + 5) - at);
      }
    }
    events.push_back(recorded_.events);
  }
  EXPECT_EQ(asked[0], std::vector<std::string>{"GET /Orvex/chart-server-latest.firmware"});
  EXPECT_EQ(asked[1], asked[0]);
  EXPECT_EQ(events[1], events[0]);
  EXPECT_FALSE(fs::exists(settings_.state_dir / std::string(KEPT_RELEASE_FILE)));
}

// 429 and 503 are asked again within the retries, after Retry-After.
TEST_F(ReleaseUpdateTest, BusyServerIsAskedAgainWithinTheRetries) {
  serve(index_of({index_build("chart-server", installed_)}));
  settings_.download.first_retry_wait = std::chrono::milliseconds(1);
  // One busy answer is enough to fail the update while the retries are not yet raised.
  const auto refused = update("/Orvex/busy=1/retryafter=0/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().one_line().find("HTTP 503"), std::string::npos) << refused.error().one_line();

  settings_.download.retries = 2;
  recorded_ = {};
  const auto result = update("/Orvex/busy=2/retryafter=0/");
  ASSERT_TRUE(result) << result.error().one_line();
  // Twice for the index, twice for its signature.
  EXPECT_EQ(recorded_.phases(), (std::vector<std::string>{"release_retry", "release_retry", "release_retry",
                                                          "release_retry", "unchanged"}));
  EXPECT_NE(recorded_.events[0].first.find("retry 1 of 2 in 0 s"), std::string::npos) << recorded_.events[0].first;
}

}  // namespace
}  // namespace orvex::engine
