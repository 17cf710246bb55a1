#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "files/unique_fd.hpp"

extern char** environ;

namespace orvex::platform {

namespace {

struct Pipe {
  files::UniqueFd read_end;
  files::UniqueFd write_end;
};

Expected<void> open_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec, so concurrent children never inherit each other's pipes.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  pipe.read_end = files::UniqueFd(fds[0]);
  pipe.write_end = files::UniqueFd(fds[1]);
  return {};
}

// Reads both pipes until each reports end of file.
Expected<void> drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer;
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of file (or a broken pipe): stop polling it
        --open;
      }
    }
  }
  return {};
}

// Children start with every signal at its default action and none blocked,
// whatever this process ignores (SIGPIPE) or handles.
class DefaultSignals {
 public:
  DefaultSignals() { rc_ = posix_spawnattr_init(&attr_); }
  ~DefaultSignals() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

  Expected<const posix_spawnattr_t*> get() {
    if (rc_ != 0) return errno_error(rc_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    for (const int rc : {posix_spawnattr_setsigdefault(&attr_, &all), posix_spawnattr_setsigmask(&attr_, &none),
                         posix_spawnattr_setflags(&attr_, flags)}) {
      if (rc != 0) return errno_error(rc);
    }
    return &attr_;
  }

 private:
  posix_spawnattr_t attr_{};
  int rc_ = 0;
};

}  // namespace

Expected<CommandOutput> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("empty command");

  Pipe out_pipe;
  Pipe err_pipe;
  if (auto r = open_pipe(out_pipe); !r) return std::move(r).error();
  if (auto r = open_pipe(err_pipe); !r) return std::move(r).error();

  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return errno_error(rc);
  // The child gets its three standard streams and nothing else: no listening
  // socket, client connection or other child's pipe stays open through it.
  for (const int rc : {posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                       posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), STDOUT_FILENO),
                       posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), STDERR_FILENO),
                       posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)}) {
    if (rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return errno_error(rc);
    }
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  DefaultSignals signals;
  auto attr = signals.get();
  if (!attr) {
    posix_spawn_file_actions_destroy(&actions);
    return std::move(attr).error();
  }

  pid_t pid = 0;
  const int spawn_rc = ::posix_spawnp(&pid, args[0], &actions, *attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_rc != 0) return errno_error(spawn_rc);

  // Only the child writes now; our copies of the write ends would keep the
  // pipes open forever.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  CommandOutput output;
  const auto drained = drain(out_pipe.read_end.get(), err_pipe.read_end.get(), output.stdout_bytes,
                             output.stderr_bytes);
  // Without its output the child could block on a full pipe forever: end it
  // rather than wait blind.
  if (!drained) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  if (!drained) return drained.error().with_context("reading the output of " + argv[0]);

  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace orvex::platform
