/*
 * Reads a regular file into memory up to a limit given by the caller. Type and mode come from the
 * opened descriptor, not the path, so they describe the very file that is read.
 */
#include "files/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "files/unique_fd.hpp"

namespace orvex::files {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t KIB = 1024;
  // Uses the largest unit that divides evenly: 65536 gives "64 KiB", 1500 gives "1500 bytes".
  if (bytes % (KIB * KIB) == 0) return std::to_string(bytes / (KIB * KIB)) + " MiB";
  if (bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Expected<SmallFile> read_small_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO with no writer cannot hang; the type
  // check below refuses it anyway.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
  SmallFile file{{}, info.st_mode};
  std::array<char, 8192> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_error(errno);
    if (got == 0) break;
    file.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    // Counts bytes read, not st_size, so a file that grows meanwhile is caught too. Exactly
    // `max_bytes` is accepted.
    if (file.bytes.size() > max_bytes) return Error("larger than " + size_text(max_bytes));
  }
  return file;
}

}  // namespace orvex::files
