#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orvex::patch {

// Reads one zstd-compressed stream of a patch, stored at a known offset and
// length in the patch file, through a small buffer (read by offset, so the
// three streams of a body are read side by side). The stream must be
// exactly one zstd frame whose window the device allows.
class ZstdReader {
 public:
  // `name` says which stream in errors ("control", "diff", "extra").
  ZstdReader(int patch_fd, std::uint64_t offset, std::uint64_t length, std::string name);
  ~ZstdReader();
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Fills as much of `out` as the stream has; fewer bytes only at its end.
  [[nodiscard]] Expected<std::size_t> read(std::span<std::uint8_t> out);
  // Fills all of `out`, or the stream ended early: an error.
  [[nodiscard]] Expected<void> read_exact(std::span<std::uint8_t> out);
  // Checks the stream ends here: its frame is complete, nothing of it is
  // left unread and nothing follows it.
  [[nodiscard]] Expected<void> finish();

 private:
  [[nodiscard]] Expected<void> refill();

  struct Context;
  int fd_;
  std::uint64_t next_offset_;
  std::uint64_t unread_length_;
  std::string name_;
  std::unique_ptr<Context> context_;
  std::vector<std::uint8_t> input_;
  std::size_t input_at_ = 0;
  std::size_t input_size_ = 0;
  bool frame_done_ = false;
};

}  // namespace orvex::patch
