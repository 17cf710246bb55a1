// Firmware deltas through the whole pipeline: a patch from the installed
// build, made by the patch library and served by the loopback server,
// staged in place of the full object; every way a patch can fail falls
// back to the full object and leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records/recorded_update.hpp"
#include "engine/pipeline/update.hpp"
#include "patch/make_options.hpp"
#include "patch/patch.hpp"
#include "files/file_digest.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/synthetic_builds.hpp"

namespace orvex::engine {
namespace {

using namespace std::chrono_literals;
using testing::build_of;
using testing::patch_between;
using testing::read_file;
using testing::rebuilt;
using testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view BINARY = "path-planner";

std::string sha256_of(const fs::path& path) {
  files::FileDigestCache digests;
  auto facts = digests.facts(path);
  return facts && *facts ? (*facts)->sha256 : std::string();
}

class FirmwareDeltaTest : public testing::PipelineTest {
 protected:
  FirmwareDeltaTest() {
    settings_.firmware_delta = true;
    settings_.download.first_retry_wait = 1ms;
    fs::create_directories(bin_dir_);
    write_file(bin_dir_ / std::string(BINARY), installed_);
  }

  [[nodiscard]] std::string patch_name() const {
    return patch::patch_object_name(BINARY, sha256_of(bin_dir_ / std::string(BINARY)));
  }
  void publish_patch(std::string_view bytes) { write_file(objects_ / patch_name(), bytes); }

  [[nodiscard]] std::string installed_now() const { return read_file(bin_dir_ / std::string(BINARY)); }

  // The JSON record of the first event of `phase`.
  [[nodiscard]] static nlohmann::json event_of(const Recorded& recorded, std::string_view phase) {
    for (size_t i = 0; i < recorded.phase_names.size(); ++i) {
      if (recorded.phase_names[i] == phase) return nlohmann::json::parse(recorded.events[i].second);
    }
    return {};
  }
  [[nodiscard]] static std::string line_of(const Recorded& recorded, std::string_view phase) {
    for (size_t i = 0; i < recorded.phase_names.size(); ++i) {
      if (recorded.phase_names[i] == phase) return recorded.events[i].first;
    }
    return {};
  }

  const std::string installed_ = build_of(300 * 1024, 1);
  const std::string next_ = rebuilt(installed_, 2);
};

// The patch from the installed build is all that is fetched; the staged
// build is the new one, and the events say a patch was fetched and how
// many bytes came over the air.
TEST_F(FirmwareDeltaTest, PatchFromTheInstalledBuildIsStagedInPlaceOfTheFullObject) {
  publish(BINARY, next_);
  const std::string patch = patch_between(installed_, next_);
  publish_patch(patch);
  ASSERT_LT(patch.size(), next_.size() / 2);
  const std::string name = patch_name();

  Recorded recorded;
  const auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(installed_now() == next_);
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/" + name});
  EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download_patch", "stage", "fetched", "install", "install",
                                                         "done_target"}));
  EXPECT_EQ(line_of(recorded, "download_patch"), "Downloading patch " + server_.url("/Orvex/" + name));
  EXPECT_EQ(line_of(recorded, "fetched"), "Fetched a patch: " + std::to_string(patch.size()) +
                                              " bytes over the air for a build of " + std::to_string(next_.size()) +
                                              " bytes");
  for (const std::string_view phase : {"fetched", "done_target"}) {
    const nlohmann::json event = event_of(recorded, phase);
    EXPECT_EQ(event.value("fetched", ""), "patch") << phase;
    EXPECT_EQ(event.value("fetched_bytes", std::uint64_t{0}), patch.size()) << phase;
  }
  // Events before the build was staged carry no such fields.
  EXPECT_FALSE(event_of(recorded, "stage").contains("fetched"));
  EXPECT_EQ(bin_entries(), std::vector<std::string>{std::string(BINARY)});
}

// A device of this release takes the newer format a publisher writes with
// --patch-format 2, as it takes format 1.
TEST_F(FirmwareDeltaTest, AFormatTwoPatchIsStagedLikeAFormatOnePatch) {
  publish(BINARY, next_);
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto made = patch::make_patch_with(bytes(installed_), bytes(next_), {.format_version = 2});
  ASSERT_TRUE(made) << made.error().one_line();
  const std::string patch(made->begin(), made->end());
  ASSERT_EQ(patch[8], 2) << "these builds' streams measure smaller with LZMA2";
  publish_patch(patch);
  const std::string name = patch_name();

  Recorded recorded;
  const auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(installed_now() == next_);
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/" + name});
  EXPECT_EQ(event_of(recorded, "done_target").value("fetched", ""), "patch");
}

// Every patch that must not be installed: the line says why, the full
// object is downloaded and installed, and no piece of the patch is left.
TEST_F(FirmwareDeltaTest, PatchesThatFailAnyCheckFallBackToTheFullObject) {
  const std::string good = patch_between(installed_, next_);
  struct Case {
    std::string label;
    std::function<std::string()> patch;
    std::uint64_t max_object_bytes = std::uint64_t{1} << 30;
    std::string says = {};  // part of the line, when it matters
  };
  const std::vector<Case> cases{
      {"not a patch", [] { return std::string("this is no patch\n"); }},
      {"truncated", [&] { return good.substr(0, good.size() / 2); }},
      {"corrupt body",
       [&] {
         std::string bad = good;
         for (size_t i = bad.size() / 2; i < bad.size() / 2 + 64 && i < bad.size(); ++i) bad[i] = static_cast<char>(~bad[i]);
         return bad;
       }},
      {"for another base", [&] { return patch_between(build_of(300 * 1024, 9), next_); }},
      {"header names another result",
       [&] {
         // The result's SHA-256 as the header holds it (raw bytes), one bit changed.
         write_file(root_ / "next", next_);
         const std::string hex = sha256_of(root_ / "next");
         std::string raw;
         for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
         std::string bad = good;
         const size_t at = bad.find(raw);
         EXPECT_NE(at, std::string::npos);
         if (at != std::string::npos) bad[at] = static_cast<char>(bad[at] ^ 1);
         return bad;
       }},
      {"result not ELF", [&] { return patch_between(installed_, "not an ELF build" + next_.substr(16)); }},
      {"result above the size limit",
       [&] { return patch_between(installed_, next_ + std::string(64 * 1024, 'x')); },
       next_.size() + 1024},
      // What a device meets when the publisher is newer than it.
      {"a later format version",
       [&] {
         std::string later = good;
         later[8] = 99;
         return later;
       },
       std::uint64_t{1} << 30, "unknown patch format version 99 (this build reads versions 1 to 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(bin_dir_ / std::string(BINARY), installed_);
    publish(BINARY, next_);
    const std::string patch = c.patch();
    const std::string name = patch_name();
    publish_patch(patch);
    settings_.download.max_object_bytes = c.max_object_bytes;
    fs::remove(request_log_);

    Recorded recorded;
    const auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_TRUE(installed_now() == next_);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/" + name, "GET /Orvex/path-planner-latest.firmware"}));
    EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download_patch", "patch_rejected", "download", "stage",
                                                           "fetched", "install", "install", "done_target"}));
    const std::string why = line_of(recorded, "patch_rejected");
    EXPECT_TRUE(why.starts_with("Patch not used: ") && why.ends_with("; downloading the full build")) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // Both bodies came over the air.
    EXPECT_EQ(event_of(recorded, "done_target").value("fetched", ""), "full");
    EXPECT_EQ(event_of(recorded, "done_target").value("fetched_bytes", std::uint64_t{0}), patch.size() + next_.size());
    EXPECT_EQ(line_of(recorded, "fetched"),
              "Fetched the full build: " + std::to_string(patch.size() + next_.size()) + " bytes over the air");
    EXPECT_EQ(bin_entries(), std::vector<std::string>{std::string(BINARY)});
  }
}

// No patch from the installed build on the server (404): one line says so,
// then the full object as always. Nothing installed: no patch is asked for.
TEST_F(FirmwareDeltaTest, NoPatchOrNoInstalledBuildMeansTheFullObject) {
  publish(BINARY, next_);
  const std::string installed_sha = sha256_of(bin_dir_ / std::string(BINARY));
  Recorded recorded;
  auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(installed_now() == next_);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/path-planner-latest.from-" + installed_sha + ".patch",
                                                  "GET /Orvex/path-planner-latest.firmware"}));
  EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download_patch", "no_patch", "download", "stage", "fetched",
                                                         "install", "install", "done_target"}));
  EXPECT_EQ(line_of(recorded, "no_patch"),
            "No patch from the installed build (sha256 " + installed_sha + "); downloading the full build");
  EXPECT_EQ(event_of(recorded, "fetched").value("fetched_bytes", std::uint64_t{0}), next_.size());

  fs::remove(bin_dir_ / std::string(BINARY));
  fs::remove(request_log_);
  Recorded fresh;
  result = run_update(BINARY, server_.url("/Orvex/"), fresh.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware"});
  EXPECT_EQ(fresh.phases(), (std::vector<std::string>{"download", "stage", "fetched", "install", "install",
                                                      "done_target"}));
}

// With deltas off nothing changes: a published patch from the installed
// build is never asked for, and the events carry no new fields or lines.
TEST_F(FirmwareDeltaTest, WithDeltasOffOnlyTheFullObjectIsAskedFor) {
  settings_.firmware_delta = false;
  publish(BINARY, next_);
  publish_patch(patch_between(installed_, next_));
  Recorded recorded;
  const auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware"});
  EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download", "stage", "install", "install", "done_target"}));
  for (const auto& [line, text] : recorded.events) EXPECT_EQ(text.find("fetched"), std::string::npos) << text;
}

// A patch download cut off mid-body is resumed like a firmware object's,
// and its bytes over the air are those of both requests.
TEST_F(FirmwareDeltaTest, CutOffPatchDownloadIsResumed) {
  settings_.download.retries = 2;
  publish(BINARY, next_);
  const std::string patch = patch_between(installed_, next_);
  ASSERT_GT(patch.size(), 2000u);
  publish_patch(patch);
  Recorded recorded;
  const auto result = run_update(BINARY, server_.url("/etag=p1/dropfirst=1000/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(installed_now() == next_);
  EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download_patch", "download_retry", "stage", "fetched",
                                                         "install", "install", "done_target"}));
  EXPECT_EQ(responses(), (std::vector<std::pair<int, std::uint64_t>>{{200, 1000}, {206, patch.size() - 1000}}));
  EXPECT_EQ(event_of(recorded, "fetched").value("fetched_bytes", std::uint64_t{0}), patch.size());
  EXPECT_EQ(bin_entries(), std::vector<std::string>{std::string(BINARY)});
}

// A patch left behind by a killed run goes with the staging files.
TEST_F(FirmwareDeltaTest, LeftoverPatchFilesAreRemoved) {
  publish(BINARY, next_);
  write_file(bin_dir_ / "path-planner.tmp.1734000000000.patch", "left by a killed run");
  write_file(bin_dir_ / "path-planner.tmp.x.patch", "not ours");
  const auto result = run_update(BINARY, server_.url("/Orvex/"), {});
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(bin_entries(), (std::vector<std::string>{"path-planner", "path-planner.tmp.x.patch"}));
}

// The last-update record keeps what was fetched.
TEST_F(FirmwareDeltaTest, LastUpdateRecordSaysWhatWasFetched) {
  publish(BINARY, next_);
  const std::string patch = patch_between(installed_, next_);
  publish_patch(patch);
  const auto result = run_recorded_update(BINARY, settings_, {}, {}, {},
                                          [&](const ProgressSink& progress, const platform::DownloadProgress&) {
                                            return run_update(BINARY, server_.url("/Orvex/"), progress);
                                          });
  ASSERT_TRUE(result) << result.error().one_line();
  const auto record = parse_last_update(read_file(settings_.state_dir / last_update_file_name(BINARY)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fetched, (FetchedFirmware{.patch = true, .bytes = patch.size()}));
}

}  // namespace
}  // namespace orvex::engine
