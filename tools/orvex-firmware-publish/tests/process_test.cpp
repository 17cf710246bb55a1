// The built program, run as a build host's pipeline would run it.
#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "publish_fixture.hpp"
#include "settings.hpp"

namespace orvex::publish::testing {
namespace {

using orvex::testing::read_file;
using orvex::testing::write_file;

// Runs the program through env, which first drops any password setting inherited from the host and
// then applies the assignments in `env`, so a test can set the variable again. If the command
// cannot be run, the test is marked failed and the default output is returned, so the caller's
// later checks still execute.
platform::CommandOutput run_program(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "-u", "ORVEX_PUBLISH_PASSWORD_FILE"};
  argv.insert(argv.end(), env.begin(), env.end());
  // The command may be several words, so they go in one by one, after the assignments and before
  // the program's own arguments.
  for (auto& word : orvex::testing::program_command(ORVEX_PUBLISH_BINARY)) argv.push_back(std::move(word));
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::run_command(argv);
  EXPECT_TRUE(out) << out.error().one_line();
  return out ? *out : platform::CommandOutput{};
}

TEST(PublishProcess, HelpVersionAndUsageErrors) {
  const auto help = run_program({}, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_bytes.find("ORVEX_PUBLISH_PASSWORD_FILE"), std::string::npos) << help.stdout_bytes;
  EXPECT_NE(help.stdout_bytes.find("--keep"), std::string::npos);
  EXPECT_NE(help.stdout_bytes.find("See orvex-firmware-publish(1)."), std::string::npos);
  EXPECT_EQ(help.stderr_bytes, "");

  const auto version = run_program({}, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.stdout_bytes, "orvex-firmware-publish " ORVEX_VERSION_TEXT "\n");

  // --keep without its number is a usage error: status 2, the usage on stderr and an empty stdout,
  // so a pipeline reading stdout gets no help text as data.
  const auto usage = run_program({}, {"--keep"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.stdout_bytes, "");
  EXPECT_NE(usage.stderr_bytes.find("Usage: orvex-firmware-publish [--key SECRET_KEY_FILE] [--keep N] [--jobs N] "
                                    "[--memory SIZE] [--patch-format N] [--rollout PERCENT] [--expires-in DAYS] DIR "
                                    "NAME=FILE...\n       orvex-firmware-publish [--key SECRET_KEY_FILE] --set-rollout "
                                    "NAME=PERCENT... DIR\n"),
            std::string::npos)
      << usage.stderr_bytes;
}

TEST(PublishProcess, TheManualDocumentsEverySetting) {
  const std::string manual = read_file(ORVEX_PUBLISH_MANUAL_SOURCE);
  const std::size_t environment = manual.find("# ENVIRONMENT");
  ASSERT_NE(environment, std::string::npos);
  // The section runs to the next top-level heading. The search starts one past this heading; if
  // none follows, npos minus the start is still longer than the rest, and substr stops at the end
  // of the manual.
  const std::string section = manual.substr(environment, manual.find("\n# ", environment + 1) - environment);
  for (const SettingRow& row : setting_table()) {
    // The name must stand between asterisks, so a mention in plain text does not count as
    // documentation.
    EXPECT_NE(section.find("*" + std::string(row.name) + "*"), std::string::npos) << row.name;
  }
}

TEST(PublishProcess, KeyEncryptedByMinisignWithThePasswordFromTheSetting) {
  // minisign's own scrypt limits: 1 GiB and seconds of work per use.
  if (orvex::testing::under_emulation()) GTEST_SKIP() << "1 GiB of scrypt under qemu-user takes minutes";
  PublishFixture fixture;
  const auto keys = orvex::testing::make_minisign_key_pair_with_password(fixture.work.path(), "fleet", "pass word");
  // The password contains a space and the file ends in a newline: the program has to use the whole
  // first line, but without its line end.
  write_file(fixture.work / "password", "pass word\n");
  const auto published = run_program({"ORVEX_PUBLISH_PASSWORD_FILE=" + (fixture.work / "password").string()},
                                      {"--key", keys.secret_key.string(), fixture.tree.string(),
                                       "orvex-lookup=" + fixture.build_file(1).string()});
  // A failed publish stops the test here and shows its stderr, since the checks below need the
  // files it writes.
  ASSERT_EQ(published.exit_code, 0) << published.stderr_bytes;
  // An empty stderr also means the password did not leak there; the search below covers stdout.
  EXPECT_EQ(published.stderr_bytes, "");
  EXPECT_NE(published.stdout_bytes.find("orvex-lookup"), std::string::npos) << published.stdout_bytes;
  EXPECT_NE(published.stdout_bytes.find("published, signed"), std::string::npos) << published.stdout_bytes;
  // Never the password, anywhere.
  EXPECT_EQ(published.stdout_bytes.find("pass word"), std::string::npos);
  std::string output;
  // The minisign tool does the verifying, so the signature is judged by something other than the
  // publisher's own code.
  EXPECT_TRUE(orvex::testing::minisign_verifies(keys.public_key, fixture.tree / "orvex-lookup-latest.firmware",
                                                fixture.tree / "orvex-lookup-latest.firmware.minisig", &output))
      << output;
  // The published object must be the build byte for byte, besides having a valid signature.
  EXPECT_EQ(read_file(fixture.tree / "orvex-lookup-latest.firmware"), make_build(1));
}

}  // namespace
}  // namespace orvex::publish::testing
