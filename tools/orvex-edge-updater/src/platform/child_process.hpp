#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orvex::platform {

// What a finished child left behind. `exit_code` is empty when a signal
// ended it (then `signal` names the signal).
struct CommandOutput {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string stdout_bytes;
  std::string stderr_bytes;

  [[nodiscard]] bool succeeded() const { return exit_code == 0; }
};

// Runs argv[0] (looked up through PATH) with the given arguments, no shell,
// standard input from /dev/null, the environment and working directory
// inherited, no other descriptor, every signal at its default action;
// captures both output streams in full, read concurrently so a chatty child
// cannot block on a full pipe. Fails only when the child cannot be started,
// its output cannot be read (then it is killed) or it cannot be waited for.
[[nodiscard]] Expected<CommandOutput> run_command(const std::vector<std::string>& argv);

}  // namespace orvex::platform
