#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/minisign_tool.hpp"
#include "support/testing.hpp"

// A temporary tree, builds to publish, and the publisher run in-process.
namespace orvex::publish::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// An ELF-looking build: a fixed body of `size` bytes with small, spread-out
// edits that depend on `number`, as between two builds of one program.
[[nodiscard]] std::string make_build(unsigned number, std::size_t size = 96 * 1024);

[[nodiscard]] std::string sha256_of(std::string_view bytes);

// Applies the patch file to the base build as a device would; the result
// (also left in `result`).
[[nodiscard]] std::string apply_patch_file(const std::filesystem::path& base, const std::filesystem::path& patch_file,
                                           const std::filesystem::path& result);

class PublishFixture {
 public:
  PublishFixture();

  // Writes build `number` to a file of its own and returns its path.
  std::filesystem::path build_file(unsigned number);
  // publisher_main with `args` after the program name; `environment` is
  // the whole environment it sees.
  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {});
  // Every file under the tree (relative paths), sorted; the lock aside.
  [[nodiscard]] std::vector<std::string> tree_files() const;

  // The publisher's clock, in unix seconds: 2026-12-01 00:00:00 UTC unless a
  // test moves it.
  std::uint64_t now = 1796083200;
  orvex::testing::TempDir work;
  std::filesystem::path tree = work / "tree";
};

}  // namespace orvex::publish::testing
