#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small helpers shared by the C++ test suites.
namespace orvex::testing {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nothing, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The lines of `text`, without their line feeds.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Copies the fake `timeout` into dir/bin and returns that directory, to be
// put first on PATH.
[[nodiscard]] std::filesystem::path install_fake_timeout(const std::filesystem::path& dir);

// PATH with `dir` in front.
[[nodiscard]] std::string path_with(const std::filesystem::path& dir);

// The start of a command line that runs a program as a device would, in
// `dir`: through `env`, without proxies, with `tools` (the fake timeout's
// directory) first on PATH, the fake timeout logging to dir/timeout.log,
// the bin directory dir/bin and the state directory dir/state. The caller
// adds its own settings, then the program and its arguments.
[[nodiscard]] std::vector<std::string> device_environment(const std::filesystem::path& dir,
                                                          const std::filesystem::path& tools);

// The words that run `program`, a program of this build: the program itself
// or, in a cross build whose tests run under qemu-user, the emulator in
// front of it, since the programs a test starts are run by the build
// machine's kernel.
[[nodiscard]] std::vector<std::string> program_command(const std::string& program);

// True when the tests run under an emulator (a cross build).
[[nodiscard]] bool under_emulation();

// A copy of `program` in `dir`, both readable and runnable by every user:
// a test that runs it as another user must not depend on that user
// reaching the build tree (a clone under a private home).
[[nodiscard]] std::filesystem::path copy_for_other_users(const std::string& program, const std::filesystem::path& dir);

// True when this run may skip what cannot run here (ORVEX_ALLOW_SKIPS=ON at
// configure time, or ORVEX_ALLOW_SKIPS=1 in the environment).
[[nodiscard]] bool skips_allowed();

}  // namespace orvex::testing

// A test that cannot run on this machine (a tool, a privilege or a kernel
// feature missing) fails with the reason, so a run never passes with the
// code it covers untested; a run that allows skips skips it instead.
#define ORVEX_CANNOT_RUN(reason)                                                                       \
  do {                                                                                                 \
    if (::orvex::testing::skips_allowed()) GTEST_SKIP() << reason;                                    \
    FAIL() << "cannot run here: " << reason << " (ORVEX_ALLOW_SKIPS=1 lets a run skip it)";            \
  } while (false)
