#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace orvex::patch {

// How one stream of a patch body is compressed. The maker tries each and
// keeps the smallest: zstd suits most streams, bzip2's block sorting suits
// the diff bytes of executables (sparse small differences) far better.
enum class Codec : std::uint8_t {
  zstd = 1,   // one zstd frame, window at most 2^MAX_WINDOW_LOG
  bzip2 = 2,  // one bzip2 stream
  lzma2 = 3,  // one raw LZMA2 stream, dictionary at most 2^MAX_WINDOW_LOG (format version 2)
};

[[nodiscard]] bool known_codec(std::uint8_t value);

// The largest zstd window or LZMA2 dictionary (as a power of two) a stream
// may need: with three streams at most 4 MiB each (bzip2 needs under 4
// MiB), applying
// stays within the device's memory budget whatever the size of a build.
inline constexpr int MAX_WINDOW_LOG = 22;

[[nodiscard]] Expected<std::vector<std::uint8_t>> compress(Codec codec, std::span<const std::uint8_t> data);

// What one call of a decoder did.
struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;  // the compressed stream's end was reached
};

// Decompresses one stream piece by piece, in bounded memory.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // An error's text says what is wrong with the data.
  [[nodiscard]] virtual Expected<DecodeStep> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

[[nodiscard]] Expected<std::unique_ptr<Decoder>> make_decoder(Codec codec);

}  // namespace orvex::patch
