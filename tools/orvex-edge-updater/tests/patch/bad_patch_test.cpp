// Every field of a patch is untrusted: each way a patch can be wrong is a
// clear error, never a crash, a hang or an unbounded allocation.
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <limits>
#include <string>

#include "patch/control_entry.hpp"
#include "patch/diff.hpp"
#include "patch/patch.hpp"
#include "patch/patch_format.hpp"
#include "patch/patch_writer.hpp"
#include "patch/sha256.hpp"
#include "patch_files.hpp"

namespace orvex::patch {
namespace {

using testing::Bytes;
using testing::random_bytes;

// Built once on first use and then returned by reference, so the helpers, the case table and both
// tests work on the same 50000 bytes. The fixed seed keeps them equal from run to run, and the
// error texts that quote 50000 and 49999 bytes depend on this size.
const Bytes& base() {
  static const Bytes bytes = random_bytes(50000, 11);
  return bytes;
}

// Derived from base() so that a patch between them has something to match and something new.
// Dropping 100 bytes and adding 700 gives 50000 - 100 + 700 = 50600 bytes.
const Bytes& result() {
  static const Bytes bytes = [] {
    Bytes changed = base();
    changed.erase(changed.begin() + 100, changed.begin() + 200);
    const Bytes inserted = random_bytes(700, 12);
    // The erase has already shifted the bytes, so position 30000 here is position 30100 of the
    // base.
    changed.insert(changed.begin() + 30000, inserted.begin(), inserted.end());
    return changed;
  }();
  return bytes;
}

// Made once and shared. Helpers that damage it copy it first, because a change in place would leak
// into the other cases.
const Bytes& good_patch() {
  static const Bytes bytes = testing::made_patch(base(), result());
  return bytes;
}

// Sets only what ties a patch to base(), plus the announced result size. The size and digest have
// to match the base, or the case would stop at the wrong-base error before reaching the fault it
// is about. The other fields keep their defaults, so these headers suit patches that are expected
// to fail, not ones that should apply.
RawHeader header_for(std::uint64_t result_size) {
  RawHeader header;
  header.base_size = base().size();
  header.base_sha256 = sha256_of(base());
  header.result_size = result_size;
  return header;
}

// A patch written from hand-made streams.
Bytes handmade(const RawHeader& header, const std::vector<ControlEntry>& entries, Bytes diff, Bytes extra) {
  DiffStreams streams;
  // Entries are serialised in the order given. Each holds the count of diff bytes, the count of
  // extra bytes and the seek in the base that follows them. Nothing here checks them against the
  // two data streams, which lets a case make them disagree.
  for (const ControlEntry& entry : entries) append_control_entry(streams.control, entry);
  streams.diff = std::move(diff);
  streams.extra = std::move(extra);
  auto patch = write_patch(header, streams, CodecChoice{});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns Bytes. On failure the empty patch below goes on to the test.
  EXPECT_TRUE(patch.has_value());
  return patch ? *patch : Bytes{};
}

// Compresses data into one complete zstd frame. The default window log of 10 means 1 KiB, the
// smallest zstd accepts. Leaving out the content size makes the frame header state its window
// instead, which the oversized window case uses.
Bytes frame(const Bytes& data, int window_log = 10, bool with_size = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  // ZSTD_compressBound gives the worst-case size, so the single call below has room even for
  // random input that does not shrink.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t size = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  // The return value is either a length or an error code, so it is tested before it is used as a
  // size. An error gives an empty stream.
  out.resize(ZSTD_isError(size) != 0 ? 0 : size);
  return out;
}

// A patch from already compressed streams, the lengths filled in.
Bytes assembled(RawHeader header, const Bytes& control, const Bytes& diff, const Bytes& extra) {
  // The lengths come from the streams as passed in, so header and body agree and the fault must
  // lie inside a stream. Unlike handmade(), nothing is compressed here, which allows empty,
  // doubled or non-zstd streams. The header is encoded only after all three are set.
  header.control_length = control.size();
  header.diff_length = diff.size();
  header.extra_length = extra.size();
  const auto head = encode_header(header);
  Bytes patch(head.begin(), head.end());
  for (const Bytes* stream : {&control, &diff, &extra}) patch.insert(patch.end(), stream->begin(), stream->end());
  return patch;
}

// Gives the control stream uncompressed; callers pass it through frame() before handing it to
// assembled().
Bytes control_bytes(const std::vector<ControlEntry>& entries) {
  Bytes bytes;
  for (const ControlEntry& entry : entries) append_control_entry(bytes, entry);
  return bytes;
}

// The good patch with its header changed.
Bytes with_header(const std::function<void(RawHeader&)>& change) {
  // Decodes, changes and encodes again, then overwrites just the header bytes at the front. The
  // body keeps its old length and content, so a changed field is the one thing that differs.
  auto header = decode_header(good_patch());
  EXPECT_TRUE(header.has_value());
  change(*header);
  Bytes patch = good_patch();
  const auto head = encode_header(*header);
  std::copy(head.begin(), head.end(), patch.begin());
  return patch;
}

// The size must not exceed that of the good patch, since the end iterator is computed from it
// unchecked.
Bytes truncated(std::size_t size) { return Bytes(good_patch().begin(), good_patch().begin() + static_cast<std::ptrdiff_t>(size)); }

Bytes with_byte_flipped(std::size_t at) {
  Bytes patch = good_patch();
  // XOR with a nonzero mask flips one bit, so the byte is sure to differ whatever it held.
  patch[at] ^= 0x20;
  return patch;
}

struct BadPatch {
  std::string name;
  Bytes patch;
  std::string error;  // a part of the error's one-line text; empty: any error
  // Most cases apply to the right base; the wrong-base cases override this so that the patch can
  // stay intact.
  Bytes applied_to = base();
};

std::vector<BadPatch> bad_patches() {
  const auto header = *decode_header(good_patch());
  // The body is control, diff and extra, back to back after the 152-byte header. These offsets
  // follow the good patch's own lengths, so cuts and flips land in the intended stream even if the
  // maker compresses differently.
  const std::size_t control_at = HEADER_SIZE;
  const std::size_t diff_at = control_at + header.control_length;
  const std::size_t extra_at = diff_at + header.diff_length;
  const std::size_t end = good_patch().size();
  const std::uint64_t n = base().size();
  // Extremes for arithmetic that could overflow. A diff of 5 with an extra of all_ones - 2 sums to
  // 2 modulo 2^64, which would pass a plain comparison with a 10-byte result. Likewise a seek of
  // most from position 10 exceeds the signed range.
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
  const Bytes ten = random_bytes(10, 13);

  Bytes other_base = base();
  // One changed bit keeps the size equal, so the digest alone can tell this base from the right
  // one.
  other_base[777] ^= 1;
  Bytes trailing = good_patch();
  trailing.push_back(0);
  Bytes wrong_magic = good_patch();
  wrong_magic[0] = 'X';

  // Each row is meant to hold one fault, with the rest consistent, so that the expected text names
  // the right check. In the seek case, reading 10 bytes and then moving by -11 lands at -1. A
  // first entry may make no bytes, as {0, 0, 3} does, but the later {0, 0, 1} is refused. Rows
  // with an empty or unchanged patch that are marked as replaced, or name an unknown filter or
  // compression, are filled in by the test, which finds them by name; rename both together.
  return {
      {"an empty file", {}, "the patch is too short: 0 bytes, where its header needs 152"},
      {"truncated in its magic", truncated(5), "the patch is too short: 5 bytes"},
      {"truncated in its header", truncated(100), "the patch is too short: 100 bytes, where its header needs 152"},
      {"only a header", truncated(HEADER_SIZE), "the patch is truncated: 152 bytes, where its header announces"},
      {"truncated in the control stream", truncated(control_at + 3), "the patch is truncated"},
      {"truncated in the diff stream", truncated(diff_at + header.diff_length / 2), "the patch is truncated"},
      {"one byte short", truncated(end - 1), "the patch is truncated"},
      {"a byte after its body", trailing, "the patch has 1 bytes of unexpected data after its body"},
      {"not a patch", wrong_magic, "not a binary patch"},
      {"a later format version", with_header([](RawHeader&) {}), ""},  // replaced below
      {"version 0", with_header([](RawHeader&) {}), ""},    // replaced below
      {"an unknown filter", {}, "the patch header is corrupt: unknown code filter 7"},
      // A device never takes a filter for one of a later version.
      {"a version 1 patch naming a version 2 filter", {}, "the patch header is corrupt: unknown code filter 3 in version 1"},
      {"an unknown compression", {}, "the patch header is corrupt: unknown compression 9"},
      {"a code range outside the result", with_header([](RawHeader& h) { h.result_code = {10, h.result_size + 1}; }),
       "the patch header is corrupt: the result's code range 10.."},
      {"stream lengths that overflow", with_header([](RawHeader& h) { h.extra_length = all_ones - 100; }),
       "the patch header is corrupt: its stream lengths overflow"},
      {"another base of the same size", good_patch(),
       "the patch was made for another base: it applies to the build with sha256 " + hex_text(sha256_of(base())) +
           ", this one has " + hex_text(sha256_of(other_base)),
       other_base},
      {"another base of another size", good_patch(),
       "the patch was made for another base: it applies to a build of 50000 bytes, this one has 49999",
       Bytes(base().begin(), base().end() - 1)},
      {"a flipped byte in the control stream", with_byte_flipped(control_at + header.control_length / 2), ""},
      {"a flipped byte in the diff stream", with_byte_flipped(diff_at + header.diff_length / 2), ""},
      {"a flipped byte in the extra stream", with_byte_flipped(extra_at + header.extra_length / 2), ""},
      {"a flipped byte in the result's sha256", with_byte_flipped(64),
       "the result's sha256 " + hex_text(sha256_of(result())) + " is not the patch's"},
      {"an entry reading past the end of the base", handmade(header_for(n + 1), {{n + 1, 0, 0}}, Bytes(n + 1), {}),
       "the patch's control entries read past the end of the base"},
      {"a seek before the start of the base", handmade(header_for(20), {{10, 0, -11}, {10, 0, 0}}, Bytes(20), {}),
       "the patch's control entries seek outside the base"},
      {"a seek past the end of the base", handmade(header_for(20), {{10, 0, most}, {10, 0, 0}}, Bytes(20), {}),
       "the patch's control entries seek outside the base"},
      {"the most negative seek", handmade(header_for(20), {{10, 0, least}}, Bytes(20), {}),
       "the patch's control entries seek outside the base"},
      {"entries making more than the result", handmade(header_for(10), {{5, 6, 0}}, Bytes(5), Bytes(6)),
       "the patch's control entries make more than the result's 10 bytes"},
      {"a length that wraps", handmade(header_for(10), {{5, all_ones - 2, 0}}, Bytes(5), {}),
       "the patch's control entries make more than the result's 10 bytes"},
      {"entries making less than the result", handmade(header_for(11), {{5, 5, 0}}, Bytes(5), Bytes(5)),
       "the patch's control entries make 10 bytes, where its header says 11"},
      {"an entry making nothing after the first",
       handmade(header_for(10), {{0, 0, 3}, {5, 0, 0}, {0, 0, 1}, {0, 5, 0}}, Bytes(5), Bytes(5)),
       "the patch's control stream is corrupt: an entry makes no bytes"},
      {"a control stream ending inside an entry", assembled(header_for(0), frame({0x05, 0x80}), frame({}), frame({})),
       "the patch's control stream ends inside an entry"},
      {"an overlong number", assembled(header_for(0), frame(Bytes(11, 0xff)), frame({}), frame({})),
       "the patch's control stream is corrupt"},
      {"too few diff bytes", handmade(header_for(10), {{10, 0, 0}}, Bytes(9), {}),
       "the patch's diff stream is shorter than its control entries say"},
      {"too many diff bytes", handmade(header_for(10), {{10, 0, 0}}, Bytes(11), {}),
       "the patch's diff stream is longer than its control entries say"},
      {"too few extra bytes", handmade(header_for(10), {{0, 10, 0}}, {}, Bytes(9)),
       "the patch's extra stream is shorter than its control entries say"},
      {"too many extra bytes", handmade(header_for(10), {{0, 10, 0}}, {}, Bytes(11)),
       "the patch's extra stream is longer than its control entries say"},
      {"a second frame in a stream",
       [&] {
         // The first frame alone supplies the 10 extra bytes the entry asks for, so the second is
         // pure surplus and the error must come from looking past the end.
         Bytes extra = frame(ten);
         const Bytes second = frame(ten);
         extra.insert(extra.end(), second.begin(), second.end());
         return assembled(header_for(10), frame(control_bytes({{0, 10, 0}})), frame({}), extra);
       }(),
       "the patch's extra stream has data after its end"},
      {"an empty stream", assembled(header_for(0), frame({}), {}, frame({})),
       "the patch's diff stream ends in the middle of its data"},
      {"a stream that is no zstd frame", assembled(header_for(0), ten, frame({}), frame({})),
       "the patch's control stream is unusable: it is corrupt: "},
      {"a bzip2 stream that is no bzip2 stream",
       [&] {
         RawHeader bzip2_header = header_for(10);
         // Only the extra stream is labelled bzip2. Control and diff keep the default codec and
         // still decode, so the failure is pinned to the extra stream, which really holds a zstd
         // frame.
         bzip2_header.extra_codec = Codec::bzip2;
         return assembled(bzip2_header, frame(control_bytes({{0, 10, 0}})), frame({}), frame(ten));
       }(),
       "the patch's extra stream is unusable: it is corrupt (bzip2)"},
      {"a frame needing a larger window",
       assembled(header_for(5 << 20), frame(control_bytes({{0, 5 << 20, 0}})), frame({}),
                 frame(Bytes(5 << 20, 7), 23, false)),
       "the patch's extra stream is unusable: it needs a larger decompression window than 4 MiB"},
  };
}

TEST(BadPatch, EachIsAClearError) {
  // A mutable copy, because the loop below fills in rows by editing raw header bytes at fixed
  // offsets: 8 for the version, 12 for the filter and 14 for a compression.
  std::vector<BadPatch> cases = bad_patches();
  // Header fields that the encoder cannot write wrong.
  for (BadPatch& c : cases) {
    if (c.name == "a later format version") {
      c.patch = good_patch();
      // Byte 8 is the lowest byte of the little-endian version, so setting it alone turns the
      // number into 3, one above the newest version read.
      c.patch[8] = 3;
      c.error = "unknown patch format version 3 (this build reads versions 1 to 2)";
    }
    if (c.name == "version 0") {
      c.patch = good_patch();
      c.patch[8] = 0;
      c.error = "unknown patch format version 0 (this build reads versions 1 to 2)";
    }
    if (c.name == "a version 1 patch naming a version 2 filter") {
      c.patch = good_patch();
      // The version stays 1, so filter 3 has to be refused because of the version, although
      // version 2 knows it.
      c.patch[12] = 3;
    }
    if (c.name == "an unknown filter") {
      c.patch = good_patch();
      c.patch[12] = 7;
    }
    if (c.name == "an unknown compression") {
      c.patch = good_patch();
      c.patch[14] = 9;
    }
  }
  for (const BadPatch& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Applied applied = testing::apply_in_files(c.applied_to, c.patch);
    // ASSERT because the next line reads error(), which is valid only when there is no value. A
    // patch that applies therefore ends the whole test, and later cases do not run.
    ASSERT_FALSE(applied.header.has_value());
    const std::string error = applied.header.error().one_line();
    // An empty text accepts whichever error comes first: a flipped bit in compressed data can
    // surface in several ways, depending on what it hits.
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(BadPatch, TheGoodPatchItselfApplies) {
  // The cases above break a patch that is otherwise sound.
  const testing::Applied applied = testing::apply_in_files(base(), good_patch());
  ASSERT_TRUE(applied.header.has_value()) << applied.header.error().one_line();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 50600-byte buffers, as
  // EXPECT_EQ would try to.
  EXPECT_TRUE(applied.result == result());
}

}  // namespace
}  // namespace orvex::patch
