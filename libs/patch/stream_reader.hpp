#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "patch/codec.hpp"

namespace orvex::patch {

// Reads one compressed stream of a patch body, stored at a known offset and
// length in the patch file, through a small buffer (read by offset, so the
// three streams of a body are read side by side). The stream must be
// exactly one frame of its codec, filling its length.
class StreamReader {
 public:
  // `name` says which stream in errors ("control", "diff", "extra").
  StreamReader(int patch_fd, std::uint64_t offset, std::uint64_t length, Codec codec, std::string name);

  // Fills as much of `out` as the stream has; fewer bytes only at its end.
  [[nodiscard]] Expected<std::size_t> read(std::span<std::uint8_t> out);
  // Fills all of `out`, or the stream ended early: an error.
  [[nodiscard]] Expected<void> read_exact(std::span<std::uint8_t> out);
  // Checks the stream ends here: its frame is complete, nothing of it is
  // left unread and nothing follows it.
  [[nodiscard]] Expected<void> finish();

 private:
  [[nodiscard]] Expected<void> refill();

  int fd_;
  std::uint64_t next_offset_;
  std::uint64_t unread_length_;
  std::string name_;
  Expected<std::unique_ptr<Decoder>> decoder_;
  std::vector<std::uint8_t> input_;
  std::size_t input_at_ = 0;
  std::size_t input_size_ = 0;
  bool finished_ = false;
};

}  // namespace orvex::patch
