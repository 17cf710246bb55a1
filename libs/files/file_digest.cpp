/*
 * Computes SHA-256 digests of bytes in memory and of files, and remembers a file's digest by path
 * together with the metadata it was taken under. A lookup opens the file first and takes both
 * metadata and content from that one descriptor, so a rename over the path in between cannot mix
 * two files. The mutex covers the map and the counter, not the opening or the hashing.
 */
#include "files/file_digest.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "files/unique_fd.hpp"

namespace orvex::files {

namespace {

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xA7 becomes "a7".
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0f];
  }
  return text;
}

Expected<std::string> sha256_of(int fd) {
  // Picks the fastest implementation once; SHA-256 works without it too.
  static const int initialised = sodium_init();
  (void)initialised;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Reading in 64 KiB pieces keeps memory use the same for any file size.
  std::array<unsigned char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return lower_hex(digest.data(), digest.size());
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  static const int initialised = sodium_init();
  (void)initialised;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return lower_hex(digest.data(), digest.size());
}

Expected<std::optional<FileFacts>> FileDigestCache::facts(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put where a binary belongs must not hang the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing file, a parent that is not a directory and a loop of links count as absence; other
    // failures, such as denied permission, are errors.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<FileFacts>();
    return errno_error(errno).with_context("cannot open " + path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno).with_context("cannot examine " + path.string());
  if (!S_ISREG(st.st_mode)) return std::optional<FileFacts>();

  // The key holds the metadata from before the read. If a write during hashing changes the size or
  // time, the next call no longer matches this entry and hashes again.
  Entry key;
  key.device = static_cast<std::uint64_t>(st.st_dev);
  key.inode = static_cast<std::uint64_t>(st.st_ino);
  key.size = static_cast<std::uint64_t>(st.st_size);
  key.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  key.mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  FileFacts facts{key.size, key.mtime_seconds, {}};

  const auto same_version = [&key](const Entry& known) {
    return known.device == key.device && known.inode == key.inode && known.size == key.size &&
           known.mtime_seconds == key.mtime_seconds && known.mtime_nanoseconds == key.mtime_nanoseconds;
  };
  {
    const std::lock_guard lock(mutex_);
    // The path finds the entry, but the metadata decides whether its digest still holds.
    if (const auto it = entries_.find(path.string()); it != entries_.end() && same_version(it->second)) {
      facts.sha256 = it->second.sha256;
      return std::optional<FileFacts>(std::move(facts));
    }
  }
  // Hashed outside the lock: other files need not wait for a large one.
  auto digest = sha256_of(fd.get());
  if (!digest) return std::move(digest).error().with_context("cannot read " + path.string());
  key.sha256 = *digest;
  facts.sha256 = std::move(*digest);
  {
    const std::lock_guard lock(mutex_);
    // An older version may already be stored under this path. A plain insert would keep it, and
    // each later call would miss and hash again.
    entries_.insert_or_assign(path.string(), std::move(key));
    ++files_hashed_;
  }
  return std::optional<FileFacts>(std::move(facts));
}

std::uint64_t FileDigestCache::files_hashed() const {
  const std::lock_guard lock(mutex_);
  return files_hashed_;
}

}  // namespace orvex::files
