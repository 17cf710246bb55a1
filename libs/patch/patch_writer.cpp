/*
 * Builds the finished patch in memory from a partly filled header and the three raw diff streams.
 * Each stream goes through smallest on its own, so one patch can mix codecs. The choices and
 * compressed lengths are then entered in the header, which is encoded and followed by the streams.
 */
#include "patch/patch_writer.hpp"

#include <string>

namespace orvex::patch {

namespace {

struct Compressed {
  Codec codec = Codec::zstd;
  std::vector<std::uint8_t> bytes;
};

// Every codec allowed is tried; the smallest result is kept.
Expected<Compressed> smallest(std::span<const std::uint8_t> data, const char* name, CodecChoice codecs) {
  Compressed best;
  // Needed because `best` starts out empty: no result could be smaller than its 0 bytes, so the
  // first one must be taken regardless.
  bool have = false;
  for (const Codec codec : {Codec::zstd, Codec::bzip2, Codec::lzma2}) {
    if ((codec == Codec::bzip2 && !codecs.bzip2) || (codec == Codec::lzma2 && !codecs.lzma2)) continue;
    auto bytes = compress(codec, data);
    if (!bytes) return std::move(bytes).error().with_context(std::string("cannot compress the ") + name + " stream");
    // On a tie the earlier codec stays. If zstd and LZMA2 both give 100 bytes, zstd is kept and
    // the stream does not raise the format version.
    if (!have || bytes->size() < best.bytes.size()) best = Compressed{codec, std::move(*bytes)};
    have = true;
  }
  return best;
}

}  // namespace

Expected<std::vector<std::uint8_t>> write_patch(RawHeader header, const DiffStreams& streams, CodecChoice codecs) {
  auto control = smallest(streams.control, "control", codecs);
  if (!control) return std::move(control).error();
  auto diff = smallest(streams.diff, "diff", codecs);
  if (!diff) return std::move(diff).error();
  auto extra = smallest(streams.extra, "extra", codecs);
  if (!extra) return std::move(extra).error();
  header.control_codec = control->codec;
  header.diff_codec = diff->codec;
  header.extra_codec = extra->codec;
  header.control_length = control->bytes.size();
  header.diff_length = diff->bytes.size();
  header.extra_length = extra->bytes.size();

  // Must come after the codecs and lengths are set, as encode_header also derives the version from
  // the codecs.
  const auto header_bytes = encode_header(header);
  std::vector<std::uint8_t> patch(header_bytes.begin(), header_bytes.end());
  patch.reserve(patch.size() + control->bytes.size() + diff->bytes.size() + extra->bytes.size());
  // The header stores lengths but no offsets, so this order is part of the format. With lengths
  // 100, 500 and 50 the streams start at 152, 252 and 752.
  for (const auto* stream : {&control->bytes, &diff->bytes, &extra->bytes}) {
    patch.insert(patch.end(), stream->begin(), stream->end());
  }
  return patch;
}

}  // namespace orvex::patch
