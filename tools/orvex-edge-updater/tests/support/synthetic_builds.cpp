/*
 * Makes repeatable fake builds from a seed and the patches between them: build_of gives a base,
 * rebuilt alters it, and patch_between turns the pair into a patch.
 */
#include "support/synthetic_builds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>

#include "patch/patch.hpp"

namespace orvex::testing {

std::string build_of(std::size_t size, unsigned seed) {
  std::string bytes = "\x7F" "ELF";
  std::mt19937 random(seed);
  while (bytes.size() < size) bytes += static_cast<char>('a' + random() % 7);
  return bytes;
}

std::string rebuilt(std::string base, unsigned seed, std::size_t changes, std::size_t span) {
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < changes; ++i) {
    // The base must be longer than span + 16. With 1000 bytes and a span of 500, offsets run from
    // 16 to 499, so the ELF start stays intact and writes end by byte 999.
    const std::size_t at = 16 + random() % (base.size() - span - 16);
    for (std::size_t j = 0; j < span; ++j) base[at + j] = static_cast<char>(random());
  }
  return base;
}

std::string patch_between(std::string_view base, std::string_view result) {
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto made = patch::make_patch(bytes(base), bytes(result));
  EXPECT_TRUE(made) << made.error().one_line();
  return made ? std::string(made->begin(), made->end()) : std::string();
}

}  // namespace orvex::testing
