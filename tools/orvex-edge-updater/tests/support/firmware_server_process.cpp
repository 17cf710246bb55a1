/*
 * Starts a Python HTTPS server as a child process and ties its life to a C++ object. The
 * constructor hands the child a pipe as standard output and blocks until the port number arrives
 * there, so a constructed object has a server ready for requests. The destructor ends the child
 * and waits for it.
 */
#include "support/firmware_server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace orvex::testing {

FirmwareServerProcess::FirmwareServerProcess(const std::filesystem::path& objects,
                                             const std::filesystem::path& log,
                                             const std::filesystem::path& cert,
                                             const std::filesystem::path& key) {
  std::vector<std::string> args{ORVEX_TEST_PYTHON,
                                ORVEX_TEST_SUPPORT_DIR "/firmware_server.py",
                                "--dir",
                                objects.string(),
                                "--cert",
                                cert.string(),
                                "--key",
                                key.string(),
                                "--log",
                                log.string(),
                                "--stats",
                                log.string() + ".stats"};
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must not change until the spawn is
  // done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start the firmware server");
  }

  // The server writes its port as the first line once it listens.
  std::string line;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipe_fds[0]);
  // The parent's write end is closed by now, so a server that dies early gives end of file and an
  // empty line here, not an endless wait.
  if (line.empty()) throw std::runtime_error("the firmware server did not start");
  port_ = std::stoi(line);
}

FirmwareServerProcess::~FirmwareServerProcess() {
  // kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string FirmwareServerProcess::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace orvex::testing
