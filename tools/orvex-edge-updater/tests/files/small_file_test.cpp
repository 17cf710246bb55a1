/*
 * Checks the bounded file reader from both sides: a regular file of exactly the limit comes back
 * whole together with its mode, while one that is too large, missing or not a regular file gives
 * an error whose text is compared in full.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "files/small_file.hpp"
#include "support/testing.hpp"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadSmallFile, ReadsRegularFilesUpToTheLimit) {
  testing::TempDir dir;
  const fs::path at_limit = dir / "at-limit";
  testing::write_file(at_limit, std::string(1024, 'k'));
  ::chmod(at_limit.c_str(), 0640);
  const auto file = files::read_small_file(at_limit, 1024);
  ASSERT_TRUE(file) << file.error().one_line();
  EXPECT_EQ(file->bytes, std::string(1024, 'k'));
  // The mask keeps only the permission and set-id bits, so file type bits in `mode` cannot upset
  // the comparison.
  EXPECT_EQ(file->mode & 07777, 0640u);
}

// Nothing but a regular file within the limit is read; a FIFO without a
// writer is refused at once instead of blocking the caller.
TEST(ReadSmallFile, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir;
  const fs::path over = dir / "over";
  testing::write_file(over, std::string(64 * 1024 + 1, 'k'));
  const fs::path over_mib = dir / "over-mib";
  testing::write_file(over_mib, std::string(1024 * 1024 + 1, 'k'));
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The 65537-byte file is tried twice: the limit 65536 is printed as 64 KiB, while 1000, no
  // multiple of 1024, is printed in bytes.
  const struct {
    fs::path path;
    std::size_t limit;
    std::string error;
  } cases[] = {
      {over, 64 * 1024, "larger than 64 KiB"},
      {over, 1000, "larger than 1000 bytes"},
      {over_mib, 1024 * 1024, "larger than 1 MiB"},
      {dir / "missing", 1024, "No such file or directory"},
      {fifo, 1024, "not a regular file"},
      {dir.path(), 1024, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = files::read_small_file(c.path, c.limit);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().one_line(), c.error);
  }
}

}  // namespace
}  // namespace orvex::platform
