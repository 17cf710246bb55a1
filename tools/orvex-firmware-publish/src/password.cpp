#include "password.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "files/durable_file.hpp"
#include "settings.hpp"

namespace orvex::publish {

namespace {

// Longer than any password typed or kept in a file.
constexpr std::size_t MAX_PASSWORD_BYTES = 4096;
constexpr std::string_view PROMPT = "Password for the secret key: ";

// Cuts the bytes from the first line end on.
void keep_first_line(signing::SecretBytes& password) {
  const std::string_view text = password.text();
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) end = text.size();
  if (end > 0 && text[end - 1] == '\r') --end;
  password.resize(end);
}

volatile std::sig_atomic_t interrupted_by = 0;
void note_signal(int signal) { interrupted_by = signal; }

// Turns echo off on the terminal for one scope, and on again however the
// scope ends; a signal that would end the program while echo is off is
// held until echo is back, then takes its usual effect.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct sigaction action {};
    action.sa_handler = note_signal;  // no SA_RESTART: read() returns
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &action, &previous_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    if (interrupted_by != 0) ::raise(interrupted_by);
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  static constexpr std::array<int, 4> SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int fd_;
  termios saved_{};
  bool active_ = false;
  std::array<struct sigaction, 4> previous_{};
};

Expected<signing::SecretBytes> ask_on_terminal() {
  auto password = signing::SecretBytes::allocate(MAX_PASSWORD_BYTES);
  if (!password) return password;
  // Standard error: standard output may be a log, or the table's reader.
  if (::write(STDERR_FILENO, PROMPT.data(), PROMPT.size()) < 0) {
    // No prompt shown; the terminal still takes the password.
  }
  {
    const EchoOff quiet(STDIN_FILENO);
    if (!quiet.active()) return Error("cannot turn off echo on the terminal");
    std::size_t used = 0;
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, password->data() + used, password->capacity() - used);
      if (got < 0 && errno == EINTR && interrupted_by == 0) continue;
      if (got < 0) return errno_error(errno).with_context("cannot read the password");
      used += static_cast<std::size_t>(got);
      password->resize(used);
      if (got == 0 || password->text().find('\n') != std::string_view::npos) break;
      if (used == password->capacity()) return Error("the password is too long");
    }
  }
  keep_first_line(*password);
  return password;
}

}  // namespace

Expected<signing::SecretBytes> read_key_password(const std::optional<std::string>& password_file) {
  if (password_file) {
    auto password = signing::read_secret_file(*password_file, MAX_PASSWORD_BYTES);
    if (!password) {
      return std::move(password).error().with_context("cannot read the password file " +
                                                      files::display_path(*password_file) + " (" +
                                                      std::string(PASSWORD_FILE_SETTING) + ")");
    }
    keep_first_line(*password);
    return password;
  }
  if (::isatty(STDIN_FILENO) == 1) return ask_on_terminal();
  return Error("no password: set " + std::string(PASSWORD_FILE_SETTING) +
               " to a file that holds it, or run on a terminal to be asked");
}

}  // namespace orvex::publish
