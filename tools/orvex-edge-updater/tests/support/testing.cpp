/*
 * Implements the helpers the test suites share: scoped directories and environment variables,
 * whole-file reads and writes, and the command lines and environments for programs under test.
 * TempDir and ScopedEnv undo their effect in their destructors. ScopedEnv changes the whole
 * process's environment, so overlapping scopes for one variable must end in reverse order.
 */
#include "support/testing.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvex::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  // Tests make read-only directories; give the owner back its rights first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The rights are added before the iterator's next increment opens this entry, so a directory
    // its owner couldn't read can still be walked and emptied.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate getenv's pointer. An empty saved_
  // means the variable was unset, which differs from set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as an empty string, so a log not yet written gives no lines.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Blank lines are kept but a final line feed adds none: "a\n\nb\n" gives "a", "" and "b".
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path install_fake_timeout(const std::filesystem::path& dir) {
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(ORVEX_TEST_SUPPORT_DIR "/fake-timeout", bin / "timeout",
                             std::filesystem::copy_options::overwrite_existing);
  return bin;
}

std::string path_with(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

std::vector<std::string> device_environment(const std::filesystem::path& dir, const std::filesystem::path& tools) {
  // env takes its options before the first assignment, so the -u pairs must stay ahead of the
  // NAME=value words.
  return {"env",
          "-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "all_proxy", "-u", "ALL_PROXY",
          "PATH=" + path_with(tools),
          "FAKE_TIMEOUT_LOG=" + (dir / "timeout.log").string(),
          "HALVORKIN_BIN_DIR=" + (dir / "bin").string(),
          "ORVEX_EDGE_UPDATER_STATE_DIR=" + (dir / "state").string()};
}

std::vector<std::string> program_command(const std::string& program) {
  std::vector<std::string> words;
  // The toolchain file's emulator command, words separated by spaces.
  std::string_view rest = ORVEX_TEST_EMULATOR;
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    // A space at the very start of the rest means a leading or doubled space, which yields no
    // empty word.
    if (end != 0) words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  words.push_back(program);
  return words;
}

std::filesystem::path copy_for_other_users(const std::string& program, const std::filesystem::path& dir) {
  using std::filesystem::perms;
  const perms everyone_runs = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                              perms::others_exec;
  std::filesystem::create_directories(dir);
  // Sets mode 0755 outright, since the umask may have withheld rights when the directory was
  // created.
  std::filesystem::permissions(dir, everyone_runs);
  const auto copy = dir / std::filesystem::path(program).filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, everyone_runs);
  return copy;
}

bool skips_allowed() {
  const char* allowed = std::getenv("ORVEX_ALLOW_SKIPS");
  // The environment variable counts only when it is exactly "1".
  return ORVEX_TEST_ALLOW_SKIPS || (allowed != nullptr && std::string_view(allowed) == "1");
}

// A command of spaces alone counts as no emulator, just as program_command gets no words from it.
bool under_emulation() { return std::string_view(ORVEX_TEST_EMULATOR).find_first_not_of(' ') != std::string_view::npos; }

}  // namespace orvex::testing
