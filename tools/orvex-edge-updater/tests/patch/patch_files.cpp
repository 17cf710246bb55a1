#include "patch_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "files/unique_fd.hpp"
#include "support/testing.hpp"

namespace orvex::patch::testing {

namespace {

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

Applied apply_in_files(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch) {
  const orvex::testing::TempDir dir;
  write_bytes(dir / "base", base);
  write_bytes(dir / "patch", patch);
  const files::UniqueFd base_fd(::open((dir / "base").c_str(), O_RDONLY | O_CLOEXEC));
  const files::UniqueFd patch_fd(::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC));
  const files::UniqueFd result_fd(::open((dir / "result").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(base_fd.valid() && patch_fd.valid() && result_fd.valid());
  Applied applied{apply_patch(base_fd.get(), patch_fd.get(), result_fd.get()), {}};
  applied.result = read_bytes(dir / "result");
  return applied;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

Bytes made_patch(std::span<const std::uint8_t> base, std::span<const std::uint8_t> result) {
  auto patch = make_patch(base, result);
  EXPECT_TRUE(patch.has_value()) << (patch ? "" : patch.error().one_line());
  return patch ? std::move(*patch) : Bytes{};
}

}  // namespace orvex::patch::testing
