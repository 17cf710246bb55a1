#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/expected.hpp"

namespace orvex::files {

struct SmallFile {
  std::string bytes;
  mode_t mode = 0;  // st_mode of the file that was read
};

// Reads a setting-sized regular file whole: keys, certificates, tokens.
// Anything else at the path (a FIFO, a device, a directory) is refused
// before it is read, and a file over `max_bytes` is refused once that much
// has been read, so a wrong path can neither block nor fill memory.
[[nodiscard]] Expected<SmallFile> read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace orvex::files
