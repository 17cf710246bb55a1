// Patches kept from earlier builds of the maker. A change to a filter, the
// header or a codec can still round-trip in one build and yet make a
// publisher and a device of different versions disagree: these fixtures
// catch it. Every fixture must keep applying for as long as devices may
// meet it (a publisher is not updated at the same time as its fleet), and
// the fixtures marked current must be made byte for byte by today's maker.
//
// The inputs are made here, deterministically (std::mt19937 is the same
// everywhere); their SHA-256 is kept beside the patch so a changed
// generator is told apart from a changed format. To add a fixture (a new
// format version, say): add its case below, run this suite once with
// ORVEX_WRITE_KNOWN_ANSWERS=1, and commit the files written into
// tests/patch/known_answers/. An old fixture is never rewritten; when the
// maker moves on, its case stops being current instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "patch/code_filter.hpp"
#include "patch/make_options.hpp"
#include "patch/patch.hpp"
#include "patch/patch_format.hpp"
#include "patch/sha256.hpp"
#include "patch_files.hpp"
#include "synthetic_programs.hpp"

namespace orvex::patch {
namespace {

using testing::Bytes;
using testing::Machine;
using testing::random_bytes;
using testing::synthetic_program;

const std::filesystem::path FIXTURES = KNOWN_ANSWERS_DIR;

struct KnownCase {
  std::string name;  // file name stem in FIXTURES
  std::function<Bytes()> base;
  std::function<Bytes()> result;
  MakeOptions options;
  bool current;  // today's maker makes exactly this patch
  std::uint32_t version;
  Filter filter;
};

// A build rebuilt: bytes changed here and there, a stretch inserted.
Bytes touched(Bytes bytes, std::uint32_t seed) {
  for (std::size_t at = 500; at < bytes.size(); at += 7919) bytes[at] ^= 0x21;
  const Bytes inserted = random_bytes(700, seed);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), inserted.begin(), inserted.end());
  return bytes;
}

std::vector<KnownCase> known_cases() {
  return {
      {"v1-arm64-branches", [] { return synthetic_program(Machine::aarch64, 0); },
       [] { return synthetic_program(Machine::aarch64, 3); }, {}, true, 1, Filter::arm64_branches},
      {"v1-arm64-unfiltered", [] { return synthetic_program(Machine::aarch64, 0); },
       [] { return synthetic_program(Machine::aarch64, 3); }, {.code_filter = false}, true, 1, Filter::none},
      {"v1-x86-64-branches", [] { return synthetic_program(Machine::x86_64, 0); },
       [] { return synthetic_program(Machine::x86_64, 7); }, {.x86_64_filter = true}, true, 1,
       Filter::x86_64_branches},
      {"v1-data", [] { return random_bytes(40000, 11); }, [] { return touched(random_bytes(40000, 11), 12); }, {},
       true, 1, Filter::none},
      {"v1-from-empty", [] { return Bytes{}; }, [] { return random_bytes(600, 13); }, {}, true, 1, Filter::none},
      {"v1-thumb2-unfiltered", [] { return synthetic_program(Machine::arm, 0); },
       [] { return synthetic_program(Machine::arm, 5); }, {}, true, 1, Filter::none},
      {"v2-thumb2-branches", [] { return synthetic_program(Machine::arm, 0); },
       [] { return synthetic_program(Machine::arm, 5); }, {.format_version = 2, .measure_filter = false}, true, 2,
       Filter::thumb2_branches},
      {"v2-arm64-branches", [] { return synthetic_program(Machine::aarch64, 0); },
       [] { return synthetic_program(Machine::aarch64, 3); }, {.format_version = 2, .measure_filter = false}, true, 2,
       Filter::arm64_branches},
      // The filter makes these synthetic builds' patch larger: measured, it is left out.
      {"v2-thumb2-measured", [] { return synthetic_program(Machine::arm, 0); },
       [] { return synthetic_program(Machine::arm, 5); }, {.format_version = 2}, true, 2, Filter::none},
      {"v2-data", [] { return random_bytes(40000, 11); }, [] { return touched(random_bytes(40000, 11), 12); },
       {.format_version = 2}, true, 2, Filter::none},
  };
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_text(sha256_of(bytes)); }

// known_answers/hashes: "<name> <base sha256> <result sha256> <patch sha256>" a line.
std::map<std::string, std::array<std::string, 3>> read_hashes() {
  std::map<std::string, std::array<std::string, 3>> hashes;
  std::ifstream in(FIXTURES / "hashes");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::array<std::string, 3> row;
    if (fields >> name >> row[0] >> row[1] >> row[2]) hashes[name] = row;
  }
  return hashes;
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ORVEX_WRITE_KNOWN_ANSWERS=1: writes the fixtures that are missing (never
// one that exists) and the hashes file; the suite then fails, to be run
// again without it.
void write_missing_fixtures() {
  auto hashes = read_hashes();
  for (const KnownCase& known : known_cases()) {
    const std::filesystem::path file = FIXTURES / (known.name + ".patch");
    if (std::filesystem::exists(file)) continue;
    const Bytes base = known.base();
    const Bytes result = known.result();
    auto patch = make_patch_with(base, result, known.options);
    ASSERT_TRUE(patch.has_value());
    write_bytes(file, *patch);
    hashes[known.name] = {sha256_hex(base), sha256_hex(result), sha256_hex(*patch)};
  }
  std::ofstream out(FIXTURES / "hashes");
  for (const auto& [name, row] : hashes) out << name << ' ' << row[0] << ' ' << row[1] << ' ' << row[2] << '\n';
  FAIL() << "fixtures written into " << FIXTURES << ": commit them and run again without ORVEX_WRITE_KNOWN_ANSWERS";
}

TEST(PatchKnownAnswers, EveryKeptPatchStillAppliesAndTodaysAreMadeAlike) {
  if (const char* asked = std::getenv("ORVEX_WRITE_KNOWN_ANSWERS"); asked != nullptr && std::string(asked) == "1") {
    write_missing_fixtures();
    return;
  }
  const auto hashes = read_hashes();
  for (const KnownCase& known : known_cases()) {
    SCOPED_TRACE(known.name);
    const auto row = hashes.find(known.name);
    ASSERT_NE(row, hashes.end()) << "no fixture: see the top of this file";
    const Bytes base = known.base();
    const Bytes result = known.result();
    const Bytes kept = testing::read_bytes(FIXTURES / (known.name + ".patch"));
    ASSERT_EQ(sha256_hex(base), row->second[0]) << "the base's generator changed, not the format";
    ASSERT_EQ(sha256_hex(result), row->second[1]) << "the result's generator changed, not the format";
    ASSERT_EQ(sha256_hex(kept), row->second[2]) << "the kept patch itself changed";

    const auto header = decode_header(kept);
    ASSERT_TRUE(header.has_value()) << header.error().one_line();
    EXPECT_EQ(header->filter, known.filter);
    EXPECT_EQ(kept[8] | kept[9] << 8 | kept[10] << 16 | kept[11] << 24, static_cast<int>(known.version));

    const testing::Applied applied = testing::apply_in_files(base, kept);
    ASSERT_TRUE(applied.header.has_value()) << applied.header.error().one_line();
    EXPECT_TRUE(applied.result == result) << "a kept patch no longer applies to the same result";

    if (known.current) {
      auto made = make_patch_with(base, result, known.options);
      ASSERT_TRUE(made.has_value());
      EXPECT_TRUE(*made == kept) << "today's maker writes other bytes: a new format version needs a new fixture";
    }
  }
}

// The filters alone, on a block of words every rewrite rule meets; the
// hashes were taken from the filters that wrote the kept patches.
TEST(PatchKnownAnswers, FiltersRewriteAsTheyAlwaysDid) {
  const struct {
    Filter filter;
    const char* encoded_sha256;
  } cases[] = {
      {Filter::arm64_branches, "64de116b44c33ec357f4090f03f8943623d434f79c2ac0e40496e64b44977c1b"},
      {Filter::x86_64_branches, "9e756fb1cfca357b36c0a141a0cb15b52d68ed7f431bb3450f64017f6775146d"},
      {Filter::thumb2_branches, "133761309f368fd6fea90777b7f65c6477a34eef13b6f984adb2ff71d7e15c5c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter));
    Bytes block = random_bytes(FILTER_BLOCK_SIZE, 21);
    for (std::size_t at = 0; at + 4 <= block.size(); at += 12) {
      block[at + 3] = static_cast<std::uint8_t>((at / 12) % 3 == 0 ? 0x94 : 0x90 | (block[at + 3] & 0x60));
      if (c.filter == Filter::x86_64_branches) block[at] = (at / 12) % 2 == 0 ? 0xe8 : 0xe9;
      if (c.filter == Filter::thumb2_branches) block[at + 1] = static_cast<std::uint8_t>(0xf0 | (block[at + 1] & 7));
    }
    const std::uint64_t offset = 37 * FILTER_BLOCK_SIZE;
    encode_block(c.filter, ByteRange{offset + 6, offset + block.size() - 10}, offset, block);
    EXPECT_EQ(sha256_hex(block), c.encoded_sha256);
  }
}

}  // namespace
}  // namespace orvex::patch
