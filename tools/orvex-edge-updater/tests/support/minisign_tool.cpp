#include "support/minisign_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/testing.hpp"

extern char** environ;

namespace orvex::testing {

namespace {

// Runs minisign with `args`, input from /dev/null and output discarded;
// throws unless it exits with 0.
void run_minisign(std::vector<std::string> args) {
  args.insert(args.begin(), ORVEX_TEST_MINISIGN);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run " ORVEX_TEST_MINISIGN);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& arg : args) command += arg + " ";
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

std::string MinisignKeyPair::key_id() const {
  const std::string comment = split_lines(read_file(public_key)).at(0);
  return comment.substr(comment.rfind(' ') + 1);
}

std::string MinisignKeyPair::key_line() const { return split_lines(read_file(public_key)).at(1); }

MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& dir, std::string_view name) {
  MinisignKeyPair keys{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".sec")};
  run_minisign({"-G", "-W", "-f", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
  return keys;
}

void minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file, const MinisignSignOptions& options) {
  std::vector<std::string> args{"-S", "-s", keys.secret_key.string(), "-m", file.string()};
  if (options.legacy) args.emplace_back("-l");
  if (options.trusted_comment) args.insert(args.end(), {"-t", *options.trusted_comment});
  if (options.output) args.insert(args.end(), {"-x", options.output->string()});
  run_minisign(std::move(args));
}

}  // namespace orvex::testing
