// The signatures the publisher writes: the real minisign tool accepts them,
// and so does the updater's own check (key, trusted comment, object name,
// version floor, the file itself).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <ctime>

#include "engine/pipeline/firmware_signature.hpp"
#include "engine/records/signature_floor.hpp"
#include "minisign/minisign.hpp"
#include "files/unique_fd.hpp"
#include "publish_fixture.hpp"
#ifdef ORVEX_TEST_CA_DIR
#include "support/firmware_server_process.hpp"
#endif

namespace orvex::publish::testing {
namespace {

using orvex::testing::read_file;
using orvex::testing::write_file;

struct KeyCase {
  std::string label;
  orvex::testing::MinisignKeyPair keys;
  std::map<std::string, std::string> environment;
};

class PublishSignatureTest : public PublishFixture, public ::testing::Test {
 protected:
  // A key without password, and the same key encrypted, its password in the
  // file the setting names.
  std::vector<KeyCase> key_cases() {
    const auto plain = orvex::testing::make_minisign_key_pair(work.path(), "plain");
    const auto locked = orvex::testing::encrypt_minisign_key_pair(plain, work.path(), "locked", "s3cret pass");
    write_file(work / "password", "s3cret pass\n");
    return {{"without password", plain, {}},
            {"password from ORVEX_PUBLISH_PASSWORD_FILE", locked,
             {{"ORVEX_PUBLISH_PASSWORD_FILE", (work / "password").string()}}}};
  }

  // Everything the updater checks of `binary`'s latest object in the tree,
  // against a device whose installed build was signed at `floor`.
  void expect_updater_accepts(const orvex::testing::MinisignKeyPair& keys, const std::string& binary,
                              std::uint64_t floor) {
    const std::string object = binary + "-latest.firmware";
    auto trusted = engine::load_firmware_keys(keys.public_key.string());
    ASSERT_TRUE(trusted) << trusted.error().one_line();
    auto signature = minisign::parse_minisign_signature(read_file(tree / (object + ".minisig")));
    ASSERT_TRUE(signature) << signature.error().one_line();
    EXPECT_TRUE(minisign::verify_minisign_signature(read_file(tree / object), *signature, *trusted));
    auto time = engine::check_signature_time(signature->trusted_comment, floor);
    ASSERT_TRUE(time) << time.error().one_line();
#ifdef ORVEX_TEST_CA_DIR
    // The whole check as a device makes it: the signature fetched over HTTPS
    // and checked before the body, then over the staged bytes.
    const orvex::testing::FirmwareServerProcess server(tree, work / "requests.log");
    engine::FirmwareSignatureCheck check(*trusted);
    check.set_installed_signature_time(floor);
    const std::string url = server.url("/Orvex/" + object);
    auto early = check.check_before_download(url, url, object);
    ASSERT_TRUE(early) << early.error().one_line();
    const files::UniqueFd fd(::open((tree / object).c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check.check(fd.get(), read_file(tree / object).size(), url, url, object);
    ASSERT_TRUE(checked) << checked.error().one_line();
    EXPECT_EQ(check.signed_time(), *time);
#endif
  }
};

TEST_F(PublishSignatureTest, MinisignAndTheUpdaterAcceptWhatIsSigned) {
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(tree);
    for (unsigned number : {1u, 2u}) {
      const auto published = run({"--key", c.keys.secret_key.string(), tree.string(),
                                  "chart-server=" + build_file(number).string(),
                                  "fleet-agent=" + build_file(number + 20).string()},
                                 c.environment);
      ASSERT_EQ(published.status, 0) << published.err;
    }

    for (const std::string binary : {"chart-server", "fleet-agent"}) {
      SCOPED_TRACE(binary);
      const auto object = tree / (binary + "-latest.firmware");
      const auto signature = tree / (binary + "-latest.firmware.minisig");
      std::string output;
      EXPECT_TRUE(orvex::testing::minisign_verifies(c.keys.public_key, object, signature, &output)) << output;

      // Exactly the trusted comment the updater reads: its time and name.
      const std::vector<std::string> lines = orvex::testing::split_lines(read_file(signature));
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "untrusted comment: signature from orvex-firmware-publish, key " + c.keys.key_id());
      const std::string comment = lines[2].substr(std::string("trusted comment: ").size());
      const auto time = engine::trusted_comment_time(comment);
      ASSERT_TRUE(time && *time);
      EXPECT_EQ(**time, now);
      EXPECT_EQ(comment, "timestamp:" + std::to_string(**time) + "\tfile:" + binary + "-latest.firmware");
      expect_updater_accepts(c.keys, binary, now);
    }
  }
}

TEST_F(PublishSignatureTest, ASignatureByAnotherKeyIsReplaced) {
  const auto cases = key_cases();
  const auto other = orvex::testing::make_minisign_key_pair(work.path(), "other");
  ASSERT_EQ(run({"--key", other.secret_key.string(), tree.string(), "chart-server=" + build_file(1).string()}).status, 0);
  // The same build with the fleet's new key: only the signature changes.
  const auto resigned = run({"--key", cases[0].keys.secret_key.string(), tree.string(),
                             "chart-server=" + build_file(1).string()});
  ASSERT_EQ(resigned.status, 0) << resigned.err;
  EXPECT_NE(resigned.out.find("unchanged, signed"), std::string::npos) << resigned.out;
  EXPECT_TRUE(orvex::testing::minisign_verifies(cases[0].keys.public_key, tree / "chart-server-latest.firmware",
                                                tree / "chart-server-latest.firmware.minisig"));
}

// A power cut between the rename of the latest object and that of its
// signature leaves a new build beside the old build's signature: devices
// with keys refuse it. Publishing the same build again signs it anew.
TEST_F(PublishSignatureTest, PublishingAgainRepairsAnObjectAndSignatureThatDisagree) {
  const auto keys = key_cases()[0].keys;
  ASSERT_EQ(run({"--key", keys.secret_key.string(), tree.string(), "chart-server=" + build_file(1).string()}).status, 0);
  const auto object = tree / "chart-server-latest.firmware";
  const auto signature = tree / "chart-server-latest.firmware.minisig";
  write_file(object, make_build(2));  // the object renamed, the signature not yet
  ASSERT_FALSE(orvex::testing::minisign_verifies(keys.public_key, object, signature));

  const auto repaired = run({"--key", keys.secret_key.string(), tree.string(), "chart-server=" + build_file(2).string()});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_NE(repaired.out.find("unchanged, signed"), std::string::npos) << repaired.out;
  EXPECT_EQ(read_file(object), make_build(2));
  std::string output;
  EXPECT_TRUE(orvex::testing::minisign_verifies(keys.public_key, object, signature, &output)) << output;
}

}  // namespace
}  // namespace orvex::publish::testing
