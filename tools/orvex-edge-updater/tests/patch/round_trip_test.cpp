#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "patch/make_options.hpp"
#include "patch/patch.hpp"
#include "patch/patch_format.hpp"
#include "patch/sha256.hpp"
#include "patch_files.hpp"
#include "files/unique_fd.hpp"
#include "support/testing.hpp"
#include "synthetic_programs.hpp"

namespace orvex::patch {
namespace {

using testing::Bytes;
using testing::Machine;
using testing::random_bytes;
using testing::synthetic_program;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `base` with a few bytes changed, a stretch inserted and one removed.
Bytes edited(Bytes bytes) {
  for (std::size_t at = 1000; at < bytes.size(); at += 9973) bytes[at] ^= 0x5a;
  const Bytes inserted = random_bytes(3000, 99);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3), inserted.begin(), inserted.end());
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3),
              bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3 + 5000));
  return bytes;
}

struct Pair {
  std::string name;
  Bytes base;
  Bytes result;
};

std::vector<Pair> pairs() {
  const Bytes large = random_bytes(300 * 1024, 1);
  return {
      {"both empty", {}, {}},
      {"empty base", {}, random_bytes(1000, 2)},
      {"empty result", random_bytes(1000, 3), {}},
      {"one byte each", text_bytes("a"), text_bytes("b")},
      {"identical", large, large},
      {"a word changed in text", text_bytes("the service keeps its state in /var/lib and logs to the journal\n"),
       text_bytes("the service keeps its state in /srv/lib and logs to the journal\n")},
      {"edits across several blocks", large, edited(large)},
      {"nothing in common", random_bytes(70000, 4), random_bytes(90000, 5)},
      {"arm64 executables", synthetic_program(Machine::aarch64, 0), synthetic_program(Machine::aarch64, 3)},
      {"x86-64 executables", synthetic_program(Machine::x86_64, 0), synthetic_program(Machine::x86_64, 7)},
      {"armhf executables", synthetic_program(Machine::arm, 0), synthetic_program(Machine::arm, 5)},
      {"executables of other machines", synthetic_program(Machine::other, 0), synthetic_program(Machine::other, 3)},
      {"programs built by this build's compiler", testing::read_bytes(PATCH_FIXTURE_OLD),
       testing::read_bytes(PATCH_FIXTURE_NEW)},
  };
}

TEST(PatchRoundTrip, EveryPairComesBackExactly) {
  std::set<Codec> codecs_seen;
  for (const std::uint32_t version : {1U, 2U}) {
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.name + ", format version " + std::to_string(version));
    auto made = make_patch_with(pair.base, pair.result, {.format_version = version});
    ASSERT_TRUE(made.has_value()) << made.error().one_line();
    const Bytes& patch = *made;
    if (const auto raw = decode_header(patch)) {
      codecs_seen.insert({raw->control_codec, raw->diff_codec, raw->extra_codec});
    }
    const testing::Applied applied = testing::apply_in_files(pair.base, patch);
    ASSERT_TRUE(applied.header.has_value()) << applied.header.error().one_line();
    EXPECT_TRUE(applied.result == pair.result);
    EXPECT_EQ(applied.header->base_size, pair.base.size());
    EXPECT_EQ(applied.header->result_size, pair.result.size());
    EXPECT_EQ(applied.header->base_sha256, hex_text(sha256_of(pair.base)));
    EXPECT_EQ(applied.header->result_sha256, hex_text(sha256_of(pair.result)));
    EXPECT_LE(patch[8], version);
  }
  }
  // Every decoder was taken through its paths.
  EXPECT_EQ(codecs_seen, (std::set<Codec>{Codec::zstd, Codec::bzip2, Codec::lzma2}));
}

TEST(PatchRoundTrip, ExecutablesAreDiffedThroughTheirMachinesFilter) {
  const struct {
    Machine machine;
    MakeOptions options;
    Filter filter;
  } cases[] = {{Machine::aarch64, {}, Filter::arm64_branches},
               {Machine::aarch64, {.code_filter = false}, Filter::none},
               // Measured to make real patches larger: only when asked for.
               {Machine::x86_64, {}, Filter::none},
               {Machine::x86_64, {.x86_64_filter = true}, Filter::x86_64_branches},
               // Only where the devices read version 2.
               {Machine::arm, {}, Filter::none},
               {Machine::arm, {.format_version = 2, .measure_filter = false}, Filter::thumb2_branches},
               // Measured larger through the filter, on these made-up builds.
               {Machine::arm, {.format_version = 2}, Filter::none},
               {Machine::arm, {.code_filter = false, .format_version = 2}, Filter::none},
               {Machine::other, {.x86_64_filter = true}, Filter::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.machine));
    const Bytes base = synthetic_program(c.machine, 0);
    const Bytes result = synthetic_program(c.machine, 5);
    auto patch = make_patch_with(base, result, c.options);
    ASSERT_TRUE(patch.has_value());
    const auto header = decode_header(*patch);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->filter, c.filter);
    const testing::Applied applied = testing::apply_in_files(base, *patch);
    ASSERT_TRUE(applied.header.has_value()) << applied.header.error().one_line();
    EXPECT_TRUE(applied.result == result);
  }
  // Text is never filtered, even when it starts like an ELF file.
  Bytes elf_like = synthetic_program(Machine::aarch64, 0);
  elf_like.resize(40);
  const auto header = decode_header(testing::made_patch(elf_like, elf_like));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->filter, Filter::none);
}

TEST(PatchRoundTrip, TheResultGoesAtTheDescriptorsOffset) {
  const Bytes base = random_bytes(5000, 7);
  const Bytes result = edited(random_bytes(20000, 7));
  const Bytes patch = testing::made_patch(base, result);
  const orvex::testing::TempDir dir;
  orvex::testing::write_file(dir / "base", std::string(base.begin(), base.end()));
  orvex::testing::write_file(dir / "patch", std::string(patch.begin(), patch.end()));
  orvex::testing::write_file(dir / "result", "prefix");
  const files::UniqueFd base_fd(::open((dir / "base").c_str(), O_RDONLY | O_CLOEXEC));
  const files::UniqueFd patch_fd(::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC));
  const files::UniqueFd result_fd(::open((dir / "result").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(apply_patch(base_fd.get(), patch_fd.get(), result_fd.get()).has_value());
  Bytes expected = text_bytes("prefix");
  expected.insert(expected.end(), result.begin(), result.end());
  EXPECT_TRUE(testing::read_bytes(dir / "result") == expected);
}

TEST(PatchHeaderTest, ReadsWhatThePatchJoins) {
  const Bytes patch = testing::made_patch(text_bytes("abc"), {});
  const orvex::testing::TempDir dir;
  orvex::testing::write_file(dir / "patch", std::string(patch.begin(), patch.end()));
  const files::UniqueFd fd(::open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC));
  const auto header = read_patch_header(fd.get());
  ASSERT_TRUE(header.has_value()) << header.error().one_line();
  EXPECT_EQ(header->base_size, 3U);
  EXPECT_EQ(header->base_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(header->result_size, 0U);
  EXPECT_EQ(header->result_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PatchObjectName, NamesTheLatestBuildFromTheInstalledOne) {
  EXPECT_EQ(patch_object_name("chart-server", "ab12"), "chart-server-latest.from-ab12.patch");
}

}  // namespace
}  // namespace orvex::patch
