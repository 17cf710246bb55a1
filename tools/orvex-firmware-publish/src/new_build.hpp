#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace orvex::publish {

// One build given on the command line (NAME=FILE), read whole and checked.
struct NewBuild {
  std::string binary;  // a catalogue name
  std::string source;  // the FILE it was read from, for messages
  std::string bytes;
  std::string sha256;  // lower-case hex
};

// What one NAME=FILE argument says, before anything is read.
struct BuildArgument {
  std::string binary;
  std::string file;
};

// Splits NAME=FILE and checks NAME against the catalogue: the catalogue's
// "Unsupported binary ..." message for another name; a name given twice or
// an argument without "=" or FILE is an error too.
[[nodiscard]] Expected<std::vector<BuildArgument>> parse_build_arguments(const std::vector<std::string>& arguments);

// Reads FILE whole: it must be a regular file that starts with the ELF
// signature. Errors name the file.
[[nodiscard]] Expected<NewBuild> read_new_build(const BuildArgument& argument);

// Reads a whole regular file of at most `max_bytes` (builds, kept builds).
[[nodiscard]] Expected<std::string> read_whole_file(const std::string& path, std::uint64_t max_bytes);

// The largest build taken: far above any service binary, and still
// addressable with a 32-bit size_t.
inline constexpr std::uint64_t MAX_BUILD_BYTES = std::uint64_t{1} << 30;

}  // namespace orvex::publish
