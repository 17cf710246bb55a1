// The real executable, run as automation would run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/child_process.hpp"
#include "support/testing.hpp"

namespace orvex {
namespace {

// Runs the program with `env` settings (NAME=value) added to the environment.
platform::CommandOutput run_binary(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  for (auto& word : testing::program_command(ORVEX_BINARY)) argv.push_back(std::move(word));
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::run_command(argv);
  EXPECT_TRUE(out) << out.error().one_line();
  return out ? *out : platform::CommandOutput{};
}

TEST(Process, ExitStatusesAndStreams) {
  const auto help = run_binary({}, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_bytes.find("Pi edge firmware deploy engine"), std::string::npos);
  EXPECT_EQ(help.stderr_bytes, "");

  const auto usage = run_binary({}, {"--all", "--all"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.stdout_bytes, "");
  EXPECT_NE(usage.stderr_bytes.find("Usage: orvex-edge-updater [OPTIONS]"), std::string::npos);

  const auto rejected = run_binary({"ORVEX_EDGE_UPDATER_PROGRESS_JSONL=1"}, {"--binary", "fleet-agent,nope"});
  EXPECT_EQ(rejected.exit_code, 2);
  EXPECT_EQ(rejected.stdout_bytes, "");
  EXPECT_EQ(rejected.stderr_bytes.rfind("Unsupported binary 'nope'. Allowed: ", 0), 0u);
}

TEST(Process, RuntimeThatCannotStartIsStatus101) {
  // One process allowed for an unprivileged user: the runtime's threads
  // cannot be created. Needs root to switch users.
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/prlimit") || !std::filesystem::exists("/usr/bin/setpriv")) {
    ORVEX_CANNOT_RUN("needs root, prlimit and setpriv");
  }
  if (testing::under_emulation()) {
    GTEST_SKIP() << "qemu-user starts a thread of its own before the program runs, so it cannot start under a "
                    "one-process limit";
  }
  // The unprivileged user may not be able to reach the build tree (a checkout
  // under /root), so it runs a copy from a directory it can enter.
  const testing::TempDir dir;
  const auto program = testing::copy_for_other_users(ORVEX_BINARY, dir.path());
  // The limit counts every process of the user, so the user is one that
  // nothing else on the machine runs as (not nobody, whom other tests use).
  const std::string uid = std::to_string(1'000'000'000 + ::getpid() % 1'000'000);
  auto out = platform::run_command({"prlimit", "--nproc=1", "setpriv", "--reuid=" + uid, "--regid=" + uid,
                                  "--clear-groups",
                                  // The leak checker needs a thread of its own at exit.
                                  "env", "ASAN_OPTIONS=detect_leaks=0", program.string(), "--all"});
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(out->exit_code, 101);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes, "Failed building the Runtime: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace orvex
