/*
 * Converts the 152-byte patch header between its stored bytes and a RawHeader, in both directions.
 * Writing goes through encode_header, which derives the version from the filter and codecs in use.
 * Reading goes from read_raw_header to decode_header, which stops at the first field that fails
 * its check, and read_patch_header then narrows the result to the public form. Both directions
 * find the fields by the same AT_ offsets, so changing an offset changes the format itself and
 * makes patches already written unreadable.
 */
#include "patch/patch_format.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace orvex::patch {

namespace {

// Offsets of the header's fields.
constexpr std::size_t AT_VERSION = 8;
constexpr std::size_t AT_FILTER = 12;
constexpr std::size_t AT_CODECS = 13;  // control, diff, extra: a byte each
constexpr std::size_t AT_BASE_SIZE = 16;
constexpr std::size_t AT_BASE_SHA256 = 24;
constexpr std::size_t AT_RESULT_SIZE = 56;
constexpr std::size_t AT_RESULT_SHA256 = 64;
// Each code range takes 16 bytes, its begin at the offset and its end 8 bytes later, so the
// result's range starts at 96 + 16 = 112.
constexpr std::size_t AT_BASE_CODE = 96;
constexpr std::size_t AT_RESULT_CODE = 112;
constexpr std::size_t AT_CONTROL_LENGTH = 128;
constexpr std::size_t AT_DIFF_LENGTH = 136;
constexpr std::size_t AT_EXTRA_LENGTH = 144;
// The last field is 8 bytes wide, so 144 + 8 must equal 152. If the last offset moves and
// HEADER_SIZE does not, the build stops here.
static_assert(AT_EXTRA_LENGTH + 8 == HEADER_SIZE);

// Shifts out the lowest byte first, so the stored order does not depend on the machine's own: 258
// is stored as 2, 1, 0, 0. The caller provides room for all four bytes.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Undoes put_u32 by starting at the highest byte and shifting it up: 2, 1, 0, 0 gives 1 * 256 + 2
// = 258.
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Reads 16 bytes at `at` and accepts begin <= end <= file_size, so code that uses the range can
// subtract without wrapping. An empty range such as 0..0 passes; 4096..8192 in a file of 8000
// bytes is refused. `which` only names the build in the error.
Expected<ByteRange> code_range(const std::uint8_t* at, std::uint64_t file_size, const char* which) {
  const ByteRange range{get_u64(at), get_u64(at + 8)};
  if (range.begin > range.end || range.end > file_size) {
    return Error("the patch header is corrupt: the " + std::string(which) + "'s code range " +
                 std::to_string(range.begin) + ".." + std::to_string(range.end) + " lies outside its " +
                 std::to_string(file_size) + " bytes");
  }
  return range;
}

}  // namespace

std::uint32_t version_for(Filter filter) { return filter == Filter::thumb2_branches ? 2 : 1; }

std::uint32_t version_for(Codec codec) { return codec == Codec::lzma2 ? 2 : 1; }

// The newest feature decides: a header with no filter and two zstd streams still becomes version 2
// if its third stream is LZMA2. A new filter or codec needs its version in the overloads above, or
// older readers would be handed a patch they cannot apply.
std::uint32_t version_for(const RawHeader& header) {
  return std::max({version_for(header.filter), version_for(header.control_codec), version_for(header.diff_codec),
                   version_for(header.extra_codec)});
}

std::array<std::uint8_t, HEADER_SIZE> encode_header(const RawHeader& header) {
  std::array<std::uint8_t, HEADER_SIZE> bytes{};
  std::copy(PATCH_MAGIC.begin(), PATCH_MAGIC.end(), bytes.begin());
  put_u32(&bytes[AT_VERSION], version_for(header));
  bytes[AT_FILTER] = static_cast<std::uint8_t>(header.filter);
  bytes[AT_CODECS] = static_cast<std::uint8_t>(header.control_codec);
  bytes[AT_CODECS + 1] = static_cast<std::uint8_t>(header.diff_codec);
  bytes[AT_CODECS + 2] = static_cast<std::uint8_t>(header.extra_codec);
  put_u64(&bytes[AT_BASE_SIZE], header.base_size);
  std::copy(header.base_sha256.begin(), header.base_sha256.end(), &bytes[AT_BASE_SHA256]);
  put_u64(&bytes[AT_RESULT_SIZE], header.result_size);
  std::copy(header.result_sha256.begin(), header.result_sha256.end(), &bytes[AT_RESULT_SHA256]);
  put_u64(&bytes[AT_BASE_CODE], header.base_code.begin);
  put_u64(&bytes[AT_BASE_CODE + 8], header.base_code.end);
  put_u64(&bytes[AT_RESULT_CODE], header.result_code.begin);
  put_u64(&bytes[AT_RESULT_CODE + 8], header.result_code.end);
  put_u64(&bytes[AT_CONTROL_LENGTH], header.control_length);
  put_u64(&bytes[AT_DIFF_LENGTH], header.diff_length);
  put_u64(&bytes[AT_EXTRA_LENGTH], header.extra_length);
  return bytes;
}

Expected<RawHeader> decode_header(std::span<const std::uint8_t> bytes) {
  // The magic first: a short file that is no patch at all is named so.
  const std::size_t magic_seen = std::min(bytes.size(), PATCH_MAGIC.size());
  // Compares only as many bytes as there are, up to eight. A file holding just the first three
  // bytes of the magic passes here and is then reported as too short, and so is an empty file.
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(magic_seen), PATCH_MAGIC.begin())) {
    return Error("not a binary patch (it does not start with the patch format's magic)");
  }
  // From here on every AT_ offset can be read without a further length check. Bytes beyond
  // HEADER_SIZE are ignored.
  if (bytes.size() < HEADER_SIZE) {
    return Error("the patch is too short: " + std::to_string(bytes.size()) + " bytes, where its header needs " +
                 std::to_string(HEADER_SIZE));
  }
  const std::uint32_t version = get_u32(&bytes[AT_VERSION]);
  // The version is settled before the other fields, because it decides which filters and codecs
  // are valid below.
  if (version == 0 || version > PATCH_VERSION) {
    return Error("unknown patch format version " + std::to_string(version) + " (this build reads versions 1 to " +
                 std::to_string(PATCH_VERSION) + ")");
  }
  RawHeader header;
  header.version = version;
  // Kept as a plain number until it is known to be in range; the cast to Filter in the second half
  // of the test runs only once the first half has passed.
  const std::uint8_t filter = bytes[AT_FILTER];
  // A filter is read only in the versions that have it: a version 1 patch
  // naming a later filter is corrupt, never taken for the later one.
  if (filter > static_cast<std::uint8_t>(Filter::thumb2_branches) ||
      version_for(static_cast<Filter>(filter)) > version) {
    return Error("the patch header is corrupt: unknown code filter " + std::to_string(filter) + " in version " +
                 std::to_string(version));
  }
  header.filter = static_cast<Filter>(filter);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint8_t codec = bytes[AT_CODECS + i];
    // The same rule as for the filter, applied to the control, diff and extra codecs in turn:
    // LZMA2 in a version 1 header is an error, although this build can read LZMA2.
    if (!known_codec(codec) || version_for(static_cast<Codec>(codec)) > version) {
      return Error("the patch header is corrupt: unknown compression " + std::to_string(codec) + " in version " +
                   std::to_string(version));
    }
  }
  header.control_codec = static_cast<Codec>(bytes[AT_CODECS]);
  header.diff_codec = static_cast<Codec>(bytes[AT_CODECS + 1]);
  header.extra_codec = static_cast<Codec>(bytes[AT_CODECS + 2]);
  header.base_size = get_u64(&bytes[AT_BASE_SIZE]);
  std::copy_n(&bytes[AT_BASE_SHA256], header.base_sha256.size(), header.base_sha256.begin());
  header.result_size = get_u64(&bytes[AT_RESULT_SIZE]);
  std::copy_n(&bytes[AT_RESULT_SHA256], header.result_sha256.size(), header.result_sha256.begin());
  // base_size must already be decoded, since the range is checked against it; the same goes for
  // result_size below.
  auto base_code = code_range(&bytes[AT_BASE_CODE], header.base_size, "base");
  if (!base_code) return std::move(base_code).error();
  header.base_code = *base_code;
  auto result_code = code_range(&bytes[AT_RESULT_CODE], header.result_size, "result");
  if (!result_code) return std::move(result_code).error();
  header.result_code = *result_code;
  // The lengths are taken as they stand, because the header alone cannot show how long the file
  // is. A StreamReader reports a stream that runs past the end of the file.
  header.control_length = get_u64(&bytes[AT_CONTROL_LENGTH]);
  header.diff_length = get_u64(&bytes[AT_DIFF_LENGTH]);
  header.extra_length = get_u64(&bytes[AT_EXTRA_LENGTH]);
  return header;
}

PatchHeader public_header(const RawHeader& header) {
  return PatchHeader{header.base_size, hex_text(header.base_sha256), header.result_size,
                     hex_text(header.result_sha256), header.version};
}

// pread leaves the descriptor's own offset where it was. It may return fewer bytes than asked, so
// the loop goes on until the header is full or the file ends.
Expected<RawHeader> read_raw_header(int patch_fd) {
  std::array<std::uint8_t, HEADER_SIZE> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(patch_fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).with_context("cannot read the patch");
    }
    // A file that ends early is not an error yet: decode_header gets the bytes there are and tells
    // a short patch from a file that is no patch.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return decode_header(std::span(bytes.data(), got));
}

Expected<PatchHeader> read_patch_header(int patch_fd) {
  auto header = read_raw_header(patch_fd);
  if (!header) return std::move(header).error();
  return public_header(*header);
}

// Joins the parts without checking them. The digest should have the lower-case form hex_text
// gives, or the same build would get two different names.
std::string patch_object_name(std::string_view binary, std::string_view base_sha256) {
  std::string name(binary);
  name += "-latest.from-";
  name += base_sha256;
  name += ".patch";
  return name;
}

}  // namespace orvex::patch
