/*
 * Builds a complete patch in memory from a header and three raw streams. Each stream is compressed
 * into a zstd frame of its own, and the frames follow the encoded header in the order control,
 * diff, extra. Compression has to come first because the header stores the compressed lengths. The
 * first stream that fails ends the work with its error, and no partial patch is returned.
 */
#include "patch/patch_writer.hpp"

#include <zstd.h>

#include <string>

namespace orvex::patch {

namespace {

constexpr int COMPRESSION_LEVEL = 19;

// Owns the zstd context for one compress call, so every return path frees it. Copying is deleted
// because two owners would free the same context twice.
struct CompressContext {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  CompressContext() = default;
  CompressContext(const CompressContext&) = delete;
  CompressContext& operator=(const CompressContext&) = delete;
  ~CompressContext() { ZSTD_freeCCtx(cctx); }
};

Expected<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data, const char* name) {
  const CompressContext context;
  if (context.cctx == nullptr) return Error(std::string("cannot start compressing the ") + name + " stream");
  ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
  // ZstdReader refuses frames that need a window above this same limit, so the two sides must keep
  // using the one constant.
  ZSTD_CCtx_setParameter(context.cctx, ZSTD_c_windowLog, MAX_WINDOW_LOG);
  // This is zstd's worst-case size for the input, so a single call has enough room even for data
  // that does not shrink. The buffer is cut to the real size afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t size = ZSTD_compress2(context.cctx, out.data(), out.size(), data.data(), data.size());
  // The returned number is either a size or an error code, so it must be tested before it is used
  // as a length.
  if (ZSTD_isError(size) != 0) {
    return Error(std::string("cannot compress the ") + name + " stream: " + ZSTD_getErrorName(size));
  }
  out.resize(size);
  return out;
}

}  // namespace

Expected<std::vector<std::uint8_t>> write_patch(RawHeader header, const DiffStreams& streams) {
  auto control = compress(streams.control, "control");
  if (!control) return std::move(control).error();
  auto diff = compress(streams.diff, "diff");
  if (!diff) return std::move(diff).error();
  auto extra = compress(streams.extra, "extra");
  if (!extra) return std::move(extra).error();
  // Overwrites whatever lengths the caller's header held; the header was passed by value, so the
  // caller's copy does not change.
  header.control_length = control->size();
  header.diff_length = diff->size();
  header.extra_length = extra->size();

  const auto header_bytes = encode_header(header);
  std::vector<std::uint8_t> patch(header_bytes.begin(), header_bytes.end());
  patch.reserve(patch.size() + control->size() + diff->size() + extra->size());
  for (const auto* stream : {&*control, &*diff, &*extra}) patch.insert(patch.end(), stream->begin(), stream->end());
  return patch;
}

}  // namespace orvex::patch
