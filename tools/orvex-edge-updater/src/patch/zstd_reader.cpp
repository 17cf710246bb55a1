/*
 * Decompresses one stream of a patch piece by piece, holding only a small part of the compressed
 * data at a time. read drives the decoder and calls refill when the input buffer is used up;
 * read_exact and finish are built on read and turn a wrong stream length into an error. The buffer
 * position, the file offset and the end-of-frame flag carry over between calls, so callers may ask
 * for pieces of any size. finish belongs after the last expected byte has been read.
 */
#include "patch/zstd_reader.hpp"

#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "patch/patch_format.hpp"

namespace orvex::patch {

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 32 * 1024;

}  // namespace

// Defined here so that the header does not need zstd. Freeing a null context is allowed, which
// covers a failed creation.
struct ZstdReader::Context {
  ZSTD_DCtx* dctx = nullptr;
  ~Context() { ZSTD_freeDCtx(dctx); }
};

// A constructor cannot return an error, so a failed context creation leaves dctx null and the
// first read reports it.
ZstdReader::ZstdReader(int patch_fd, std::uint64_t offset, std::uint64_t length, std::string name)
    : fd_(patch_fd),
      next_offset_(offset),
      unread_length_(length),
      name_(std::move(name)),
      context_(std::make_unique<Context>()),
      input_(INPUT_BUFFER_SIZE) {
  context_->dctx = ZSTD_createDCtx();
  if (context_->dctx != nullptr) {
    // Frames that need a larger window are refused rather than allocated.
    ZSTD_DCtx_setParameter(context_->dctx, ZSTD_d_windowLogMax, MAX_WINDOW_LOG);
  }
}

// Must stand where Context is complete, because unique_ptr deletes it here.
ZstdReader::~ZstdReader() = default;

// Called when the buffer is used up and unread_length_ is not 0; a request for zero bytes would
// look like a truncated file. With 40000 bytes left, full reads take 32768 and then 7232. A
// shorter read is fine, since the counters advance by what arrived.
Expected<void> ZstdReader::refill() {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(unread_length_, input_.size()));
  // Checked before the cast below, which would otherwise turn a huge offset into a negative one.
  if (next_offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Error("the " + name_ + " stream lies beyond the largest file offset this system reads");
  }
  ssize_t got = 0;
  do {
    got = ::pread(fd_, input_.data(), wanted, static_cast<off_t>(next_offset_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno_error(errno).with_context("cannot read the patch's " + name_ + " stream");
  if (got == 0) return Error("the patch is truncated inside its " + name_ + " stream");
  input_at_ = 0;
  input_size_ = static_cast<std::size_t>(got);
  next_offset_ += static_cast<std::uint64_t>(got);
  unread_length_ -= static_cast<std::uint64_t>(got);
  return {};
}

Expected<std::size_t> ZstdReader::read(std::span<std::uint8_t> out) {
  if (context_->dctx == nullptr) return Error("cannot start decompressing the " + name_ + " stream");
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  while (output.pos < output.size && !frame_done_) {
    if (input_at_ == input_size_) {
      if (unread_length_ == 0) {
        return Error("the patch's " + name_ + " stream ends in the middle of its data (truncated or corrupt)");
      }
      if (auto filled = refill(); !filled) return std::move(filled).error();
    }
    // Starts at the first unused byte, so input left over when `out` filled up serves the next
    // call.
    ZSTD_inBuffer input{input_.data(), input_size_, input_at_};
    const std::size_t status = ZSTD_decompressStream(context_->dctx, &output, &input);
    input_at_ = input.pos;
    if (ZSTD_isError(status) != 0) {
      // Reported apart from corruption because such a frame can be valid and merely exceed the
      // limit. The shift turns bytes into MiB: a window log of 23 would print 8.
      if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge) {
        return Error("the patch's " + name_ + " stream needs a larger decompression window than " +
                     std::to_string((1U << MAX_WINDOW_LOG) >> 20) + " MiB");
      }
      return Error("the patch's " + name_ + " stream is corrupt: " + ZSTD_getErrorName(status));
    }
    // Zero means the frame is fully decoded and flushed. The flag stays set, so later reads return
    // 0 bytes and do not start on a second frame.
    if (status == 0) frame_done_ = true;
  }
  return output.pos;
}

Expected<void> ZstdReader::read_exact(std::span<std::uint8_t> out) {
  auto got = read(out);
  if (!got) return std::move(got).error();
  if (*got != out.size()) {
    return Error("the patch's " + name_ + " stream is shorter than its control entries say");
  }
  return {};
}

Expected<void> ZstdReader::finish() {
  std::uint8_t probe = 0;
  // Asking for one more byte also makes the decoder process the end of the frame, which may still
  // be pending after the last data byte. A result of 0 therefore means the frame is complete.
  auto got = read(std::span(&probe, 1));
  if (!got) return std::move(got).error();
  if (*got != 0) return Error("the patch's " + name_ + " stream is longer than its control entries say");
  // Extra bytes can sit in two places: already in the buffer behind the frame, or still unread in
  // the file.
  if (input_at_ != input_size_ || unread_length_ != 0) {
    return Error("the patch's " + name_ + " stream has data after its end");
  }
  return {};
}

}  // namespace orvex::patch
