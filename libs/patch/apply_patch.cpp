// Applying a patch streams: the base is read by offset through one block,
// the three body streams are decompressed through small buffers, and the
// result is written (and hashed) a block at a time. Nothing grows with the
// size of the builds, and every field of the patch is checked before use.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "patch/code_filter.hpp"
#include "patch/control_entry.hpp"
#include "patch/patch.hpp"
#include "patch/patch_format.hpp"
#include "patch/sha256.hpp"
#include "patch/stream_reader.hpp"

namespace orvex::patch {

namespace {

// Returns fewer bytes than asked only when the file ends first. That is not an error here, so
// callers compare the count with what they wanted.
Expected<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    // pread takes a signed offset, and a larger value would turn negative in the cast below.
    if (offset + got > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return Error("offset beyond the largest this system reads");
    }
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      // A signal arrived before any byte was read, so the same call is simply made again.
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// `what` only names the file in messages. Pipes and devices are refused because their st_size does
// not tell how many bytes can be read, and the length checks rest on it.
Expected<std::uint64_t> regular_file_size(int fd, const char* what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno).with_context(std::string("cannot examine the ") + what);
  if (!S_ISREG(st.st_mode)) return Error(std::string("the ") + what + " is not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

// The base as the diff saw it: read by offset, one (filtered) block kept.
class BaseReader {
 public:
  BaseReader(int fd, const RawHeader& header)
      : fd_(fd), size_(header.base_size), filter_(header.filter), code_(header.base_code), block_(FILTER_BLOCK_SIZE) {}

  // The caller has checked that [offset, offset + out.size()) is inside the base.
  Expected<void> read(std::uint64_t offset, std::span<std::uint8_t> out) {
    // A request may span blocks: with 10 bytes left in the current block, a request for 25 copies
    // those 10 and then loads the next block for the other 15.
    while (!out.empty()) {
      const std::uint64_t block_offset = offset - offset % FILTER_BLOCK_SIZE;
      // block_offset_ starts at 0, which is also the first block's offset, so a zero length is
      // what marks that nothing has been loaded yet.
      if (block_offset != block_offset_ || block_length_ == 0) {
        if (auto loaded = load(block_offset); !loaded) return loaded;
      }
      const std::size_t within = static_cast<std::size_t>(offset - block_offset);
      // The caller's range check keeps `within` below block_length_; without it this subtraction
      // could wrap.
      const std::size_t count = std::min(out.size(), block_length_ - within);
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(within), count, out.begin());
      out = out.subspan(count);
      offset += count;
    }
    return {};
  }

 private:
  Expected<void> load(std::uint64_t block_offset) {
    // The last block of the base is usually shorter than the rest.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(FILTER_BLOCK_SIZE, size_ - block_offset));
    auto got = pread_full(fd_, std::span(block_.data(), wanted), block_offset);
    if (!got) return std::move(got).error().with_context("cannot read the base");
    // check_base has already read this many bytes, so a short read means the file changed in
    // between.
    if (*got != wanted) return Error("the base became shorter while the patch was applied");
    block_offset_ = block_offset;
    block_length_ = wanted;
    // The filter works on absolute file offsets and leaves alone an instruction that crosses a
    // block's edge. Blocks must therefore start at the same multiples of FILTER_BLOCK_SIZE as in
    // encode_file, or the bytes would differ from the encoded base.
    encode_block(filter_, code_, block_offset, std::span(block_.data(), wanted));
    return {};
  }

  int fd_;
  std::uint64_t size_;
  Filter filter_;
  ByteRange code_;
  std::vector<std::uint8_t> block_;
  std::uint64_t block_offset_ = 0;
  std::size_t block_length_ = 0;
};

// Collects the result a block at a time: undoes the filter, hashes, writes.
class ResultWriter {
 public:
  ResultWriter(int fd, const RawHeader& header)
      : fd_(fd), filter_(header.filter), code_(header.result_code), block_(FILTER_BLOCK_SIZE) {}

  // Room left in the current block.
  [[nodiscard]] std::span<std::uint8_t> space() { return std::span(block_).subspan(filled_); }

  // `count` must not exceed the size of the last space(). A full block is flushed at once, so
  // space() is never empty afterwards and the loops that fill it always advance.
  Expected<void> commit(std::size_t count) {
    filled_ += count;
    return filled_ == block_.size() ? flush() : Expected<void>();
  }

  // Called for each full block and once more for the rest at the end. Flushing a partly filled
  // block earlier would shift all later blocks, and decode_block would then treat calls at block
  // edges differently from the encoder. With nothing filled it writes nothing.
  Expected<void> flush() {
    const std::span<std::uint8_t> bytes(block_.data(), filled_);
    decode_block(filter_, code_, written_, bytes);
    // Hashed after decoding, since the digest in the header is compared with the bytes as written,
    // not with their filtered form.
    hash_.update(bytes);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Writes at the descriptor's own position, unlike the reads by offset. A call may take only
      // part of the bytes, and `done` carries on from there.
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno).with_context("cannot write the result");
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += filled_;
    filled_ = 0;
    return {};
  }

  // Covers flushed bytes only, so flush() must come first.
  [[nodiscard]] Sha256Digest digest() { return hash_.finish(); }

 private:
  int fd_;
  Filter filter_;
  ByteRange code_;
  std::vector<std::uint8_t> block_;
  std::size_t filled_ = 0;
  // Bytes flushed so far, which is the result offset where block_ starts; bytes still waiting in
  // block_ are not counted.
  std::uint64_t written_ = 0;
  Sha256 hash_;
};

// The size is compared first, which turns away most wrong bases without reading them. The hash is
// taken over the raw bytes, before any filter.
Expected<void> check_base(int base_fd, const RawHeader& header) {
  auto size = regular_file_size(base_fd, "base");
  if (!size) return std::move(size).error();
  if (*size != header.base_size) {
    return Error("the patch was made for another base: it applies to a build of " + std::to_string(header.base_size) +
                 " bytes, this one has " + std::to_string(*size));
  }
  Sha256 hash;
  std::vector<std::uint8_t> buffer(FILTER_BLOCK_SIZE);
  for (std::uint64_t offset = 0; offset < header.base_size;) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), header.base_size - offset));
    auto got = pread_full(base_fd, std::span(buffer.data(), wanted), offset);
    if (!got) return std::move(got).error().with_context("cannot read the base");
    if (*got != wanted) return Error("the base became shorter while the patch was applied");
    hash.update(std::span(buffer.data(), wanted));
    offset += wanted;
  }
  const Sha256Digest digest = hash.finish();
  if (digest != header.base_sha256) {
    return Error("the patch was made for another base: it applies to the build with sha256 " +
                 hex_text(header.base_sha256) + ", this one has " + hex_text(digest));
  }
  return {};
}

// The body must fill the patch exactly: no less (truncated), no more.
Expected<void> check_patch_length(int patch_fd, const RawHeader& header) {
  auto size = regular_file_size(patch_fd, "patch");
  if (!size) return std::move(size).error();
  std::uint64_t expected = HEADER_SIZE;
  for (const std::uint64_t length : {header.control_length, header.diff_length, header.extra_length}) {
    // Compared by subtraction so that the sum cannot wrap. Applier adds the same lengths to place
    // its streams and relies on this check.
    if (length > std::numeric_limits<std::uint64_t>::max() - expected) {
      return Error("the patch header is corrupt: its stream lengths overflow");
    }
    expected += length;
  }
  if (*size < expected) {
    return Error("the patch is truncated: " + std::to_string(*size) + " bytes, where its header announces " +
                 std::to_string(expected));
  }
  if (*size > expected) {
    return Error("the patch has " + std::to_string(*size - expected) + " bytes of unexpected data after its body");
  }
  return {};
}

// Runs the control entries in order. Each takes `add_length` bytes from the base and the diff
// stream, then `copy_length` bytes from the extra stream, then moves the base position. It keeps a
// reference to the header, which must outlive it.
class Applier {
 public:
  Applier(int base_fd, int patch_fd, int result_fd, const RawHeader& header)
      : header_(header),
        base_(base_fd, header),
        result_(result_fd, header),
        control_(patch_fd, HEADER_SIZE, header.control_length, header.control_codec, "control"),
        diff_(patch_fd, HEADER_SIZE + header.control_length, header.diff_length, header.diff_codec, "diff"),
        extra_(patch_fd, HEADER_SIZE + header.control_length + header.diff_length, header.extra_length,
               header.extra_codec, "extra"),
        diff_block_(FILTER_BLOCK_SIZE) {}

  Expected<void> run() {
    std::array<std::uint8_t, 4096> control_buffer{};
    std::size_t buffered = 0;
    bool first = true;
    for (;;) {
      // New bytes go behind the start of an entry left over from the last pass. A read of nothing
      // marks the end of the stream.
      auto got = control_.read(std::span(control_buffer).subspan(buffered));
      if (!got) return std::move(got).error();
      buffered += *got;
      const bool at_end = *got == 0;
      std::size_t at = 0;
      ControlEntry entry;
      for (;;) {
        const ControlParse parsed = next_control_entry(std::span(control_buffer.data(), buffered), &at, &entry);
        if (parsed == ControlParse::malformed) return Error("the patch's control stream is corrupt");
        if (parsed == ControlParse::need_more) break;
        if (auto done = run_entry(entry, first); !done) return done;
        first = false;
      }
      // Moves the unparsed tail to the front: with 4096 bytes buffered and 4090 consumed, 6 bytes
      // move and the next read starts at index 6.
      std::copy(control_buffer.begin() + static_cast<std::ptrdiff_t>(at),
                control_buffer.begin() + static_cast<std::ptrdiff_t>(buffered), control_buffer.begin());
      buffered -= at;
      if (at_end) {
        if (buffered != 0) return Error("the patch's control stream ends inside an entry");
        break;
      }
    }
    if (written_ != header_.result_size) {
      return Error("the patch's control entries make " + std::to_string(written_) + " bytes, where its header says " +
                   std::to_string(header_.result_size));
    }
    for (StreamReader* stream : {&control_, &diff_, &extra_}) {
      if (auto finished = stream->finish(); !finished) return finished;
    }
    // The last block is usually partly filled and has been neither hashed nor written until now.
    if (auto flushed = result_.flush(); !flushed) return flushed;
    const Sha256Digest digest = result_.digest();
    // By now the whole result has been written, so a caller that gets this or an earlier error may
    // be left with a partial or wrong file.
    if (digest != header_.result_sha256) {
      return Error("the result's sha256 " + hex_text(digest) + " is not the patch's " +
                   hex_text(header_.result_sha256));
    }
    return {};
  }

 private:
  Expected<void> run_entry(const ControlEntry& entry, bool first) {
    // Only the first entry may make nothing (it sets where the base is read
    // from): otherwise a small patch could make the applier spin.
    if (!first && entry.add_length == 0 && entry.copy_length == 0) {
      return Error("the patch's control stream is corrupt: an entry makes no bytes");
    }
    const std::uint64_t room = header_.result_size - written_;
    // written_ never passes result_size, so `room` cannot wrap, and subtracting avoids overflow in
    // the sum. With 100 bytes of room, an add of 60 and a copy of 50 fail because 50 is more than
    // the remaining 40.
    if (entry.add_length > room || entry.copy_length > room - entry.add_length) {
      return Error("the patch's control entries make more than the result's " + std::to_string(header_.result_size) +
                   " bytes");
    }
    if (entry.add_length > header_.base_size - base_at_) {
      return Error("the patch's control entries read past the end of the base");
    }
    if (auto added = add(entry.add_length); !added) return added;
    if (auto copied = copy(entry.copy_length); !copied) return copied;
    // Negated as an unsigned number, because the most negative seek has no positive counterpart in
    // its signed type.
    const std::uint64_t magnitude = entry.seek < 0 ? 0 - static_cast<std::uint64_t>(entry.seek)
                                                   : static_cast<std::uint64_t>(entry.seek);
    // The seek counts from where the add ended: from 0, an add of 100 and a seek of -30 continue
    // at 70. Landing exactly on the end of the base is allowed, and base_at_ never goes beyond it.
    if (entry.seek < 0 ? magnitude > base_at_ : magnitude > header_.base_size - base_at_) {
      return Error("the patch's control entries seek outside the base");
    }
    base_at_ = entry.seek < 0 ? base_at_ - magnitude : base_at_ + magnitude;
    return {};
  }

  // Base bytes plus diff bytes, a block at a time.
  Expected<void> add(std::uint64_t length) {
    while (length > 0) {
      const std::span<std::uint8_t> out = result_.space();
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, out.size()));
      const std::span<std::uint8_t> chunk = out.first(count);
      const std::span<std::uint8_t> diff(diff_block_.data(), count);
      if (auto read = base_.read(base_at_, chunk); !read) return read;
      if (auto read = diff_.read_exact(diff); !read) return read;
      // Adds modulo 256, in place in the result's block: a base byte of 250 and a diff byte of 10
      // give 4. Both sides are in filtered form, which flush() undoes.
      for (std::size_t i = 0; i < count; ++i) chunk[i] = static_cast<std::uint8_t>(chunk[i] + diff[i]);
      base_at_ += count;
      written_ += count;
      length -= count;
      if (auto committed = result_.commit(count); !committed) return committed;
    }
    return {};
  }

  // Extra bytes as they are.
  Expected<void> copy(std::uint64_t length) {
    while (length > 0) {
      const std::span<std::uint8_t> out = result_.space();
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, out.size()));
      if (auto read = extra_.read_exact(out.first(count)); !read) return read;
      written_ += count;
      length -= count;
      if (auto committed = result_.commit(count); !committed) return committed;
    }
    return {};
  }

  const RawHeader& header_;
  BaseReader base_;
  ResultWriter result_;
  StreamReader control_;
  StreamReader diff_;
  StreamReader extra_;
  std::vector<std::uint8_t> diff_block_;
  std::uint64_t base_at_ = 0;
  // Bytes made so far, including those still waiting in result_; its own counter has only the
  // flushed ones.
  std::uint64_t written_ = 0;
};

}  // namespace

Expected<PatchHeader> apply_patch(int base_fd, int patch_fd, int result_fd) {
  auto header = read_raw_header(patch_fd);
  if (!header) return std::move(header).error();
  // Both checks come before the applier starts, so a damaged patch length or a wrong base is
  // reported with nothing written to result_fd.
  if (auto length = check_patch_length(patch_fd, *header); !length) return std::move(length).error();
  if (auto base = check_base(base_fd, *header); !base) return std::move(base).error();
  Applier applier(base_fd, patch_fd, result_fd, *header);
  if (auto applied = applier.run(); !applied) return std::move(applied).error();
  return public_header(*header);
}

}  // namespace orvex::patch
