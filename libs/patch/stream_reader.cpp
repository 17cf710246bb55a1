/*
 * Turns one stored stream of a patch into decompressed bytes on demand. read drives the decoder
 * from a 32 KiB input buffer and calls refill when that buffer is used up; read_exact and finish
 * are stricter forms of read. Call finish after the last read, as only it shows that the stream
 * ends where the control entries say.
 */
#include "patch/stream_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace orvex::patch {

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 32 * 1024;

}  // namespace

StreamReader::StreamReader(int patch_fd, std::uint64_t offset, std::uint64_t length, Codec codec, std::string name)
    : fd_(patch_fd),
      next_offset_(offset),
      unread_length_(length),
      name_(std::move(name)),
      decoder_(make_decoder(codec)),
      input_(INPUT_BUFFER_SIZE) {}

Expected<void> StreamReader::refill() {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(unread_length_, input_.size()));
  // The subtraction is on the limit's side, so a huge offset from a corrupt header cannot wrap
  // around and pass.
  if (next_offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - wanted) {
    return Error("the patch's " + name_ + " stream lies beyond the largest file offset this system reads");
  }
  ssize_t got = 0;
  do {
    got = ::pread(fd_, input_.data(), wanted, static_cast<off_t>(next_offset_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno_error(errno).with_context("cannot read the patch's " + name_ + " stream");
  // read calls refill only while unread_length_ is above zero, so zero bytes here means the file
  // itself has ended.
  if (got == 0) return Error("the patch is truncated inside its " + name_ + " stream");
  input_at_ = 0;
  input_size_ = static_cast<std::size_t>(got);
  next_offset_ += static_cast<std::uint64_t>(got);
  unread_length_ -= static_cast<std::uint64_t>(got);
  return {};
}

Expected<std::size_t> StreamReader::read(std::span<std::uint8_t> out) {
  // The constructor cannot return an error, so a decoder that could not be made is reported at the
  // first read.
  if (!decoder_) return decoder_.error().with_context("cannot read the patch's " + name_ + " stream");
  std::size_t produced = 0;
  while (produced < out.size() && !finished_) {
    if (input_at_ == input_size_) {
      // The stream's stated length is used up but the decoder has not seen the end of its frame.
      if (unread_length_ == 0) {
        return Error("the patch's " + name_ + " stream ends in the middle of its data (truncated or corrupt)");
      }
      if (auto filled = refill(); !filled) return std::move(filled).error();
    }
    auto step = (*decoder_)->step(std::span(input_).subspan(input_at_, input_size_ - input_at_), out.subspan(produced));
    if (!step) return std::move(step).error().with_context("the patch's " + name_ + " stream is unusable");
    if (step->consumed == 0 && step->produced == 0 && !step->finished) {
      // Room to write and bytes to read, yet nothing moved: never spin.
      return Error("the patch's " + name_ + " stream is unusable: its decoder makes no progress");
    }
    input_at_ += step->consumed;
    produced += step->produced;
    finished_ = step->finished;
  }
  return produced;
}

Expected<void> StreamReader::read_exact(std::span<std::uint8_t> out) {
  auto got = read(out);
  if (!got) return std::move(got).error();
  if (*got != out.size()) {
    return Error("the patch's " + name_ + " stream is shorter than its control entries say");
  }
  return {};
}

Expected<void> StreamReader::finish() {
  // Asking for one more byte also lets the decoder work through the frame's closing bytes, which
  // may still be unread after the last data came out. Getting a byte means there was more data
  // than expected.
  std::uint8_t probe = 0;
  auto got = read(std::span(&probe, 1));
  if (!got) return std::move(got).error();
  if (*got != 0) return Error("the patch's " + name_ + " stream is longer than its control entries say");
  if (input_at_ != input_size_ || unread_length_ != 0) {
    return Error("the patch's " + name_ + " stream has data after its end");
  }
  return {};
}

}  // namespace orvex::patch
