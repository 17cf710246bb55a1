#pragma once

#include <cstdint>
#include <vector>

#include "common/expected.hpp"
#include "patch/diff.hpp"
#include "patch/patch_format.hpp"

namespace orvex::patch {

// The codecs tried beside zstd.
struct CodecChoice {
  bool bzip2 = true;
  bool lzma2 = false;  // format version 2
};

// Compresses the three streams (each with the codec of `codecs` that makes
// it smallest) and puts them after the header; the header's codecs and
// stream lengths are filled in here, everything else is the caller's.
[[nodiscard]] Expected<std::vector<std::uint8_t>> write_patch(RawHeader header, const DiffStreams& streams,
                                                              CodecChoice codecs);

}  // namespace orvex::patch
