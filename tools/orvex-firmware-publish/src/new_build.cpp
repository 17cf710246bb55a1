/*
 * Turns NAME=FILE arguments into builds held in memory with their hashes. Parsing opens no file,
 * so a wrong argument shows up before any reading starts; the file reader is shared with the index
 * code.
 */
#include "new_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/elf.hpp"
#include "catalogue/catalogue.hpp"
#include "files/durable_file.hpp"
#include "files/file_digest.hpp"
#include "files/unique_fd.hpp"

namespace orvex::publish {

Expected<std::vector<BuildArgument>> parse_build_arguments(const std::vector<std::string>& arguments) {
  std::vector<BuildArgument> builds;
  std::set<std::string, std::less<>> seen;
  for (const std::string& argument : arguments) {
    // The first "=" splits, so FILE may contain more: "app=out/a=b" gives "app" and "out/a=b". An
    // argument like "app=" is refused for its empty FILE, while an empty NAME is left to the
    // catalogue check.
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos || equals + 1 == argument.size()) {
      return Error("'" + argument + "' is not NAME=FILE");
    }
    BuildArgument build{argument.substr(0, equals), argument.substr(equals + 1)};
    if (catalogue::find_catalogue_entry(build.binary) == nullptr) return catalogue::unsupported_binary_error(build.binary);
    if (!seen.insert(build.binary).second) return Error("'" + build.binary + "' is given twice");
    builds.push_back(std::move(build));
  }
  return builds;
}

Expected<std::string> read_whole_file(const std::string& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: a FIFO in a build's place must not hang the publisher.
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno_error(errno);
  struct stat info {};
  // Asks the open descriptor and not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return errno_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) return Error("larger than " + std::to_string(max_bytes) + " bytes");
  // The size is fixed here: bytes appended later are not read, and an empty file gives an empty
  // string without a read.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_error(errno);
    // End of file before the buffer is full would leave zero bytes at its end, so it is an error.
    if (got == 0) return Error("it shrank while it was read");
    used += static_cast<std::size_t>(got);
  }
  return bytes;
}

Expected<NewBuild> read_new_build(const BuildArgument& argument) {
  const std::string context = argument.binary + "=" + files::display_path(argument.file);
  auto bytes = read_whole_file(argument.file, MAX_BUILD_BYTES);
  if (!bytes) return std::move(bytes).error().with_context("cannot read " + context);
  if (!starts_with_elf_signature(*bytes)) {
    return Error("not an ELF file (it does not start with the ELF signature)").with_context(context);
  }
  NewBuild build{argument.binary, argument.file, std::move(*bytes), {}};
  // Hashes `build.bytes`, because `bytes` has been moved from.
  build.sha256 = files::sha256_hex(build.bytes);
  return build;
}

}  // namespace orvex::publish
