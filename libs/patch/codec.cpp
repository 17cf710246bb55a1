/*
 * Compresses whole buffers with zstd, bzip2 or LZMA2, and decompresses such streams piece by
 * piece. compress picks a helper that returns the complete output at once, while make_decoder
 * builds a decoder and checks that its library started before handing it out. The library's state
 * lives in the decoder between step calls, and each step reports the bytes it consumed and
 * produced, so the caller must offer unconsumed input again. For zstd and LZMA2, MAX_WINDOW_LOG
 * ties both sides together: the compressors stay within it and the decoders are limited by it.
 */
#include "patch/codec.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>

namespace orvex::patch {

namespace {

constexpr int ZSTD_LEVEL = 19;
constexpr int BZIP2_BLOCK_SIZE = 9;  // 900 kB blocks: the best compression

Expected<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return Error("cannot start zstd compression");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_LEVEL);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, MAX_WINDOW_LOG);
  // Room for the worst case lets one ZSTD_compress2 call finish the frame; the vector is cut to
  // the real size afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t size = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  // Freed before the check so that the error path does not leak it; `size` holds either a length
  // or an error code and does not depend on the context.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(size) != 0) return Error(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

Expected<std::vector<std::uint8_t>> bzip2_compress(std::span<const std::uint8_t> data) {
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, BZIP2_BLOCK_SIZE, 0, 0) != BZ_OK) return Error("cannot start bzip2 compression");
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::size_t fed = 0;
  int status = BZ_RUN_OK;
  do {
    // The library counts in unsigned int: feed it in pieces.
    if (stream.avail_in == 0 && fed < data.size()) {
      // 1 GiB fits an unsigned int: 2.5 GiB of data goes in as pieces of 1, 1 and 0.5 GiB.
      const std::size_t piece = std::min<std::size_t>(data.size() - fed, 1U << 30);
      stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data() + fed));
      stream.avail_in = static_cast<unsigned int>(piece);
      fed += piece;
    }
    stream.next_out = reinterpret_cast<char*>(chunk.data());
    stream.avail_out = static_cast<unsigned int>(chunk.size());
    // BZ_FINISH is asked for only once all input is consumed, and from then on the condition stays
    // true, as bzip2 requires. Empty data starts with BZ_FINISH at once and still gives a valid
    // stream.
    status = BZ2_bzCompress(&stream, fed == data.size() && stream.avail_in == 0 ? BZ_FINISH : BZ_RUN);
    // avail_out is what the library left unused: with 262000 of 262144 bytes left, the first 144
    // are appended.
    out.insert(out.end(), chunk.begin(), chunk.end() - stream.avail_out);
  } while (status == BZ_RUN_OK || status == BZ_FINISH_OK);
  BZ2_bzCompressEnd(&stream);
  if (status != BZ_STREAM_END) return Error("bzip2 compression failed (" + std::to_string(status) + ")");
  return out;
}

// Raw LZMA2 (no container: the stream's end is its own end marker), with
// the literal and position settings that measured smallest on the diff
// streams of executables (lc 1, lp 0, pb 0: their bytes are mostly zeros
// with sparse small differences, not aligned data).
lzma_options_lzma lzma2_options() {
  lzma_options_lzma options{};
  // The preset fills in every field, so it must come before the assignments below, which override
  // parts of it.
  lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME);
  options.dict_size = 1U << MAX_WINDOW_LOG;
  options.lc = 1;
  options.lp = 0;
  options.pb = 0;
  return options;
}

Expected<std::vector<std::uint8_t>> lzma2_compress(std::span<const std::uint8_t> data) {
  lzma_options_lzma options = lzma2_options();
  // The LZMA_VLI_UNKNOWN entry ends the filter chain. The chain only points to `options`, which
  // must outlive the call.
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(data.size()));
  std::size_t written = 0;
  const lzma_ret status =
      lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &written, out.size());
  if (status != LZMA_OK) return Error("LZMA2 compression failed (" + std::to_string(status) + ")");
  out.resize(written);
  return out;
}

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : dctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Also completes the setup by setting the window limit, so it has to run before the first step.
  [[nodiscard]] bool ready() {
    // Frames that need a larger window are refused rather than allocated.
    return dctx_ != nullptr &&
           ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, MAX_WINDOW_LOG)) == 0;
  }

  Expected<DecodeStep> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t status = ZSTD_decompressStream(dctx_, &output, &input);
    if (ZSTD_isError(status) != 0) {
      if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge) {
        return Error("it needs a larger decompression window than " +
                     std::to_string((1U << MAX_WINDOW_LOG) >> 20) + " MiB");
      }
      return Error(std::string("it is corrupt: ") + ZSTD_getErrorName(status));
    }
    // zstd returns 0 only when a frame is fully decoded and flushed; any other value that is not
    // an error means there is more to do.
    return DecodeStep{input.pos, output.pos, status == 0};
  }

 private:
  ZSTD_DCtx* dctx_;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() { started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  [[nodiscard]] bool ready() const { return started_; }

  Expected<DecodeStep> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    // Pieces are small (the caller's buffers), well within unsigned int.
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    // A longer span is clipped here, and the rest simply counts as not consumed.
    stream_.avail_in = static_cast<unsigned int>(std::min<std::size_t>(in.size(), UINT_MAX));
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = static_cast<unsigned int>(std::min<std::size_t>(out.size(), UINT_MAX));
    // Taken after the clipping, so the differences returned below count only bytes the library
    // really handled.
    const unsigned int in_before = stream_.avail_in;
    const unsigned int out_before = stream_.avail_out;
    const int status = BZ2_bzDecompress(&stream_);
    if (status != BZ_OK && status != BZ_STREAM_END) {
      // bzip2 allocates its block memory once it has read the block size from the stream header,
      // so lack of memory can show up here and not just in the constructor.
      return Error(status == BZ_MEM_ERROR ? "there is not enough memory to decompress it" : "it is corrupt (bzip2)");
    }
    return DecodeStep{in_before - stream_.avail_in, out_before - stream_.avail_out, status == BZ_STREAM_END};
  }

 private:
  bz_stream stream_{};
  bool started_ = false;
};

// The decoder takes only the dictionary size from its options (the
// stream itself carries lc, lp and pb): a stream made with a larger
// dictionary than MAX_WINDOW_LOG is refused as corrupt rather than given
// more memory.
class Lzma2Decoder final : public Decoder {
 public:
  Lzma2Decoder() {
    lzma_options_lzma options = lzma2_options();
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    started_ = lzma_raw_decoder(&stream_, filters) == LZMA_OK;
  }
  // Needs no started_ check, unlike bzip2: lzma_end accepts a stream that holds only
  // LZMA_STREAM_INIT.
  ~Lzma2Decoder() override { lzma_end(&stream_); }
  Lzma2Decoder(const Lzma2Decoder&) = delete;
  Lzma2Decoder& operator=(const Lzma2Decoder&) = delete;

  [[nodiscard]] bool ready() const { return started_; }

  Expected<DecodeStep> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
    if (status != LZMA_OK && status != LZMA_STREAM_END) {
      return Error(status == LZMA_MEM_ERROR ? "there is not enough memory to decompress it" : "it is corrupt (LZMA2)");
    }
    return DecodeStep{in.size() - stream_.avail_in, out.size() - stream_.avail_out, status == LZMA_STREAM_END};
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool started_ = false;
};

}  // namespace

// Relies on the codec values being contiguous: 1 to 3 pass, 0 and 4 do not. A codec added after
// lzma2 needs the upper bound moved.
bool known_codec(std::uint8_t value) {
  return value >= static_cast<std::uint8_t>(Codec::zstd) && value <= static_cast<std::uint8_t>(Codec::lzma2);
}

Expected<std::vector<std::uint8_t>> compress(Codec codec, std::span<const std::uint8_t> data) {
  switch (codec) {
    case Codec::zstd: return zstd_compress(data);
    case Codec::bzip2: return bzip2_compress(data);
    case Codec::lzma2: return lzma2_compress(data);
  }
  // Reached only when `codec` holds a value that is not one of the enumerators.
  return Error("unknown codec");
}

// Whatever is neither zstd nor lzma2 gets the bzip2 decoder, so a codec byte read from a patch
// must pass known_codec first.
Expected<std::unique_ptr<Decoder>> make_decoder(Codec codec) {
  if (codec == Codec::zstd) {
    auto decoder = std::make_unique<ZstdDecoder>();
    if (!decoder->ready()) return Error("cannot start zstd decompression");
    return std::unique_ptr<Decoder>(std::move(decoder));
  }
  if (codec == Codec::lzma2) {
    auto decoder = std::make_unique<Lzma2Decoder>();
    if (!decoder->ready()) return Error("cannot start LZMA2 decompression");
    return std::unique_ptr<Decoder>(std::move(decoder));
  }
  auto decoder = std::make_unique<Bzip2Decoder>();
  if (!decoder->ready()) return Error("cannot start bzip2 decompression");
  return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace orvex::patch
