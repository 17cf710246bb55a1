// Firmware deltas with signature keys: the patched build must pass the
// signature published for the full object, which is fetched first, once.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/pipeline/update.hpp"
#include "patch/patch.hpp"
#include "files/file_digest.hpp"
#include "support/minisign_tool.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/synthetic_builds.hpp"

namespace orvex::engine {
namespace {

using testing::build_of;
using testing::patch_between;
using testing::read_file;
using testing::rebuilt;
using testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view BINARY = "path-planner";

class SignedDeltaTest : public testing::PipelineTest {
 protected:
  SignedDeltaTest() : keys_(testing::make_minisign_key_pair(root_.path(), "release")) {
    settings_.firmware_keys_path = keys_.public_key.string();
    settings_.firmware_delta = true;
    fs::create_directories(bin_dir_);
    write_file(bin_dir_ / std::string(BINARY), installed_);
    files::FileDigestCache digests;
    patch_name_ = patch::patch_object_name(BINARY, (*digests.facts(bin_dir_ / std::string(BINARY)))->sha256);
  }

  // Publishes the full object, signed, and a patch to `patched`.
  void publish_signed_with_patch(std::string_view patched) {
    publish(BINARY, next_);
    testing::minisign_sign(keys_, objects_ / "path-planner-latest.firmware");
    write_file(objects_ / patch_name_, patch_between(installed_, patched));
  }

  testing::MinisignKeyPair keys_;
  const std::string installed_ = build_of(200 * 1024, 1);
  std::string next_ = [this] {
    std::string next = installed_;
    for (size_t i = 1000; i < 9000; ++i) next[i] = static_cast<char>(i * 7);
    return next;
  }();
  std::string patch_name_;
};

// The signature first (as for the full object), then the patch; the
// patched build passes it and its signature time is recorded.
TEST_F(SignedDeltaTest, PatchedBuildPassesTheFullObjectsSignature) {
  publish_signed_with_patch(next_);
  Recorded recorded;
  const auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == next_);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware.minisig",
                                                  "GET /Orvex/" + patch_name_}));
  EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download_patch", "stage", "fetched", "install", "install",
                                                         "done_target"}));
  EXPECT_TRUE(fs::exists(settings_.state_dir / "path-planner.signed"));
}

// A patch that makes a build the signature does not cover is never
// installed: the full object is, under the signature fetched once.
TEST_F(SignedDeltaTest, PatchToAnUnsignedBuildFallsBack) {
  std::string unsigned_build = next_;
  unsigned_build[5000] = static_cast<char>(unsigned_build[5000] + 1);
  publish_signed_with_patch(unsigned_build);
  Recorded recorded;
  const auto result = run_update(BINARY, server_.url("/Orvex/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == next_);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware.minisig",
                                                  "GET /Orvex/" + patch_name_,
                                                  "GET /Orvex/path-planner-latest.firmware"}));
  ASSERT_GE(recorded.events.size(), 2u);
  EXPECT_TRUE(recorded.events[1].first.starts_with("Patch not used: signature check failed for " +
                                                   server_.url("/Orvex/path-planner-latest.firmware")))
      << recorded.events[1].first;
  EXPECT_EQ(bin_entries(), std::vector<std::string>{std::string(BINARY)});
}

// A signature the full object would fail with fails the update before any
// patch is asked for: a patch never installs what the full object would not.
TEST_F(SignedDeltaTest, SignatureRefusedBeforeThePatchIsAskedFor) {
  publish(BINARY, next_);
  write_file(objects_ / patch_name_, patch_between(installed_, next_));
  const auto result = run_update(BINARY, server_.url("/Orvex/"), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware.minisig"});
  EXPECT_TRUE(read_file(bin_dir_ / std::string(BINARY)) == installed_);
  EXPECT_EQ(bin_entries(), std::vector<std::string>{std::string(BINARY)});
}

}  // namespace
}  // namespace orvex::engine
