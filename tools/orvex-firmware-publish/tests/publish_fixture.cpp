/*
 * Makes test builds, runs the publisher inside the test process and lists what it left in the
 * tree. A test typically writes a build with build_file, passes its path to run, then compares
 * tree_files or the contents of single files. Builds depend only on number and size, so a test can
 * make the expected bytes again instead of keeping them.
 */
#include "publish_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "entry.hpp"
#include "files/file_digest.hpp"
#include "files/unique_fd.hpp"
#include "patch/patch.hpp"

namespace orvex::publish::testing {

std::string make_build(unsigned number, std::size_t size) {
  std::string bytes = std::string("\x7F" "ELF\x02\x01\x01", 7);
  // The same pseudo-random body for every build...
  std::uint32_t state = 12345;
  while (bytes.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32, so the body is the same on each platform.
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 24);
  }
  // ...with edits every 8 KiB that differ from build to build.
  for (std::size_t at = 4096; at + 16 < size; at += 8192) {
    // Build 1 writes 31 to 46 and build 2 writes 62 to 77: the step of 31 exceeds the 16 bytes of
    // an edit, so neighbouring builds differ in each edited byte. The default 96 KiB holds 12
    // edits.
    for (std::size_t i = 0; i < 16; ++i) bytes[at + i] = static_cast<char>(number * 31 + i);
  }
  return bytes;
}

std::string sha256_of(std::string_view bytes) { return files::sha256_hex(bytes); }

std::string apply_patch_file(const std::filesystem::path& base, const std::filesystem::path& patch_file,
                             const std::filesystem::path& result) {
  const files::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_CLOEXEC));
  const files::UniqueFd patch_fd(::open(patch_file.c_str(), O_RDONLY | O_CLOEXEC));
  // O_TRUNC drops an earlier result, so a longer old file cannot leave its tail behind the new
  // one.
  const files::UniqueFd result_fd(::open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto applied = patch::apply_patch(base_fd.get(), patch_fd.get(), result_fd.get());
  EXPECT_TRUE(applied) << applied.error().one_line();
  return orvex::testing::read_file(result);
}

PublishFixture::PublishFixture() = default;

std::filesystem::path PublishFixture::build_file(unsigned number) {
  const auto path = work / ("build-" + std::to_string(number));
  orvex::testing::write_file(path, make_build(number));
  return path;
}

RunResult PublishFixture::run(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& environment) {
  std::vector<std::string> argv{"orvex-firmware-publish"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  // A name missing from the map is unset, which differs from one set to an empty string. The
  // host's environment is not consulted.
  const Environment env = [&environment](std::string_view name) -> std::optional<std::string> {
    const auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  // The clock reads `now` at each call, so a test can move the time between two runs.
  const UnixClock clock = [this] { return now; };
  const int status = publisher_main(argv, env, clock, out, err);
  return {status, out.str(), err.str()};
}

std::vector<std::string> PublishFixture::tree_files() const {
  std::vector<std::string> files;
  std::error_code error;
  // With the error_code overload a tree that does not exist gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree, error)) {
    if (entry.is_directory()) continue;
    const std::string name = std::filesystem::relative(entry.path(), tree).string();
    if (name != "builds/.lock") files.push_back(name);
  }
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace orvex::publish::testing
