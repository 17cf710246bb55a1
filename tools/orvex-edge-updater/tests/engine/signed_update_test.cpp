// Signed firmware through the whole pipeline: keys from the environment,
// signatures made by the real minisign tool and published beside the
// objects on the loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/update.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/minisign_tool.hpp"

namespace orvex::engine {
namespace {

using testing::MinisignKeyPair;
using testing::read_file;
using testing::split_lines;
using testing::write_file;
namespace fs = std::filesystem;

// Starts each test with a trusted release key configured and a second key pair that nothing
// trusts. The tests publish objects and signatures as files that the loopback server hands out,
// then run the real update against them.
class SignedUpdateTest : public testing::PipelineTest {
 protected:
  // Both key pairs are written under root_, which belongs to the base class and so exists before
  // these members are made.
  SignedUpdateTest()
      : keys_(testing::make_minisign_key_pair(root_.path(), "release")),
        stranger_(testing::make_minisign_key_pair(root_.path(), "stranger")) {
    // Signature checks are on by default in this fixture; a test that wants them off has to clear
    // this path.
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
    // The object has to be in place first, because the tool signs the file at that path. Calling
    // publish() again afterwards leaves the signature as it was, which is how a mismatch is made.
    publish(binary, bytes);
    testing::minisign_sign(keys, object_path(binary), options);
  }

  // Replaces line `index` of a published signature.
  void edit_signature_line(std::string_view binary, size_t index, const std::function<std::string(std::string)>& edit) {
    std::vector<std::string> lines = split_lines(read_file(signature_path(binary)));
    // The index counts from 0: untrusted comment, signature, trusted comment, global signature.
    // at() throws if the published file has fewer lines, so a wrong index cannot pass unnoticed.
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
    // Clears the log of the previous round, so that the list of requests below covers this update
    // only.
    fs::remove(request_log_);

    const auto result = run_update("path-planner", server_.url("/Orvex/"), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download", "stage", "install", "install", "done_target"}));
    EXPECT_TRUE(read_file(bin_dir_ / "path-planner") == object);
    // The object is requested before its signature, and each of them once.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware",
                                                    "GET /Orvex/path-planner-latest.firmware.minisig"}));
  }
}

// The signature is checked over exactly the bytes staged, also when they
// came in two requests: the hash goes on over a resumed body (206) and
// starts again with a body sent whole (200).
TEST_F(SignedUpdateTest, ResumedDownloadsAreCheckedOverTheWholeStagedFile) {
  settings_.download.retries = 2;
  // Keeps the wait before a retry too short to slow the test.
  settings_.download.first_retry_wait = std::chrono::milliseconds(1);
  for (const bool legacy : {false, true}) {
    const std::string object = elf_object(300 * 1000, legacy ? 'L' : 'P');
    publish_signed("path-planner", object, keys_,
                   {.legacy = legacy, .trusted_comment = std::nullopt, .output = std::nullopt});
    // A path of its own for each case: the server drops a path's first answer only.
    const std::string kind = legacy ? "legacy" : "prehashed";
    // The first path lets the retry go on from where the body was cut; the second makes the server
    // ignore ranges and send the object again from the start.
    for (const std::string& faults : {"/etag=" + kind + "/dropfirst=100000/",
                                      "/etag=" + kind + "/ranges=ignore/dropfirst=100000/"}) {
      SCOPED_TRACE(kind + " " + faults);
      Recorded recorded;
      const auto result = run_update("path-planner", server_.url(faults + "Orvex/"), recorded.sink());
      ASSERT_TRUE(result) << result.error().one_line();
      // The single download_retry proves that the first answer really was cut; without it the case
      // would only repeat an ordinary download.
      EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download", "download_retry", "stage", "install",
                                                             "install", "done_target"}));
      EXPECT_TRUE(read_file(bin_dir_ / "path-planner") == object);
    }
  }
}

// Every way a signature can fail: the message names the object, the cause
// the check; nothing is staged, the installed file and the unit are left
// alone, and no event follows "download".
TEST_F(SignedUpdateTest, EveryFailedCheckStopsTheUpdateBeforeStaging) {
  const std::string object = elf_object(64 * 1024);
  const std::string url = object_url("chart-server");
  struct Case {
    std::string label;
    // Run just before its own case and not when the table is built, because the cases overwrite
    // the same published files. Each one must set up both the object and the signature, or it
    // would inherit those of the case before.
    std::function<void()> prepare;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"a flipped byte in the object",
       [&] {
         publish_signed("chart-server", object, keys_);
         std::string flipped = object;
         // Changes one bit at offset 40000 of 65536 and keeps the length, so only the signature
         // check can notice it.
         flipped[40000] ^= 0x20;
         publish("chart-server", flipped);
       },
       "signature does not match the file"},
      {"signed by a key that is not trusted", [&] { publish_signed("chart-server", object, stranger_); },
       "unknown key id " + stranger_.key_id()},
      {"an edited trusted comment",
       [&] {
         publish_signed("chart-server", object, keys_);
         // The object's own signature still matches here. The trusted comment is covered by the
         // global signature on the last line, and that is the check that fails.
         edit_signature_line("chart-server", 2, [](std::string line) { return line + "\tlatest"; });
       },
       "trusted comment not authentic"},
      {"another binary's signed object served in its place",
       [&] {
         // Both names carry identical bytes, so the copied signature is cryptographically good for
         // chart-server too. Only the file name in the trusted comment gives the swap away.
         publish_signed("chart-warmer", object, keys_);
         publish("chart-server", object);
         fs::copy_file(signature_path("chart-warmer"), signature_path("chart-server"),
                       fs::copy_options::overwrite_existing);
       },
       "signed for another file: 'chart-warmer-latest.firmware'"},
      {"a trusted comment without a file",
       [&] {
         // The signature is good and from the trusted key; the custom comment takes the place of
         // the tool's default one, which would have named the file.
         publish_signed("chart-server", object, keys_,
                        {.legacy = false, .trusted_comment = "release 1.4", .output = std::nullopt});
       },
       "signed for another file: the trusted comment names no file"},
      {"no signature object",
       [&] {
         publish("chart-server", object);
         // Earlier cases left a signature at this path, so it has to be removed to get the 404.
         fs::remove(signature_path("chart-server"));
       },
       "cannot fetch the signature object: HTTP 404 Not Found for " + url + ".minisig"},
      {"a truncated signature",
       [&] {
         publish_signed("chart-server", object, keys_);
         // The cut keeps the first line with its newline and 49 characters of the second, hence
         // two lines found out of four.
         const std::string text = read_file(signature_path("chart-server"));
         // Cut in the middle of the signature line.
         write_file(signature_path("chart-server"), text.substr(0, text.find('\n') + 50));
       },
       "malformed signature: expected 4 lines, found 2"},
      {"bad base64",
       [&] {
         publish_signed("chart-server", object, keys_);
         // A percent sign is outside the base64 alphabet; replacing one character keeps the line's
         // length, so the alphabet is the only thing wrong.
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
         // Pads with spaces to one byte over the limit of 4096, so the refusal is for size and
         // comes before the text is parsed.
         text.resize(4097, ' ');
         write_file(signature_path("chart-server"), text);
       },
       "cannot fetch the signature object: reading response body: body larger than the limit of 4096 bytes "
       "(Content-Length 4097)"},
  };
  fs::create_directories(bin_dir_);
  // An installed build to lose: with an empty directory the checks below could not show that a
  // failed update leaves the old file alone.
  write_file(bin_dir_ / "chart-server", "old build");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    Recorded recorded;
    const auto result = run_update("chart-server", server_.url("/Orvex/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "signature check failed for " + url);
    EXPECT_EQ(result.error().one_line(), "signature check failed for " + url + ": " + c.cause);
    EXPECT_EQ(recorded.phases(), std::vector<std::string>{"download"});
    // Lists the whole directory, so a leftover staging file would fail here as well.
    EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
    EXPECT_EQ(read_file(bin_dir_ / "chart-server"), "old build");
    EXPECT_TRUE(timeout_calls().empty());
  }
}

// A broken keys setting fails before anything is emitted or requested, and
// never falls back to unsigned updates.
TEST_F(SignedUpdateTest, KeysFileThatCannotBeUsedFailsBeforeTheDownload) {
  // Gives the third case a real signature file to use as a key, and makes sure that the keys
  // setting is the only thing wrong with these updates.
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
    // Removes the file of the case before, so that a case without text really finds nothing at the
    // path.
    fs::remove(keys_file);
    if (c.text) write_file(keys_file, *c.text);
    settings_.firmware_keys_path = keys_file.string();
    Recorded recorded;
    const auto result = run_update("chart-warmer", server_.url("/Orvex/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), "firmware public keys " + keys_file.string() + ": " + c.cause);
    // Not even the download event may appear, since the keys are loaded before the update reports
    // anything.
    EXPECT_TRUE(recorded.events.empty());
  }

  // A directory (like a FIFO or a device) is refused before it is read.
  settings_.firmware_keys_path = root_.path().string();
  const auto directory = run_update("chart-warmer", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().one_line(), "firmware public keys " + root_.path().string() + ": not a regular file");
  EXPECT_TRUE(recorded_.events.empty());
  // The log is not cleared in this test, so this covers the cases of the table as well as the
  // directory.
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(bin_dir_));
}

// Without keys nothing changes: not even a request for the signature,
// although one is published. The setting is read at every update.
TEST_F(SignedUpdateTest, WithoutKeysNoSignatureIsRequested) {
  const std::string object = elf_object(4096);
  publish_signed("path-planner", object, keys_);
  // Replaces the good signature with junk: if it were fetched and checked without keys, the first
  // update would fail, and with keys the second one must.
  write_file(signature_path("path-planner"), "not a signature\n");
  {
    settings_.firmware_keys_path.clear();
    fs::remove(request_log_);
    Recorded recorded;
    const auto result = run_update("path-planner", server_.url("/Orvex/"), recorded.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    // The usual five events of an update: download, stage, two install and done_target.
    EXPECT_EQ(recorded.events.size(), 5U);
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/path-planner-latest.firmware"});
  }

  // Changes the setting between two updates in the same process; the second must pick it up
  // without any restart.
  settings_.firmware_keys_path = keys_.public_key.string();
  const auto signed_only = run_update("path-planner", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_FALSE(signed_only);
  // The junk text is a single line, hence one found. That the signature was parsed at all shows
  // that the new setting took effect.
  EXPECT_EQ(signed_only.error().one_line(), "signature check failed for " + object_url("path-planner") +
                                                ": malformed signature: expected 4 lines, found 1");
}

}  // namespace
}  // namespace orvex::engine
