/*
 * Owns secrets in libsodium memory and fills such memory from a file. Each buffer has one owner at
 * a time: moves hand the pointer over, and the destructor frees whatever is still held. The file
 * reader allocates its buffer first and reads directly into it, so an early error return also
 * releases what was read so far.
 */
#include "signing/secret_bytes.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "minisign/minisign_text.hpp"
#include "files/unique_fd.hpp"

namespace orvex::signing {

Expected<SecretBytes> SecretBytes::allocate(std::size_t capacity) {
  if (auto ready = minisign::sodium_ready(); !ready) return std::move(ready).error();
  // sodium_malloc refuses a size of zero on some versions.
  auto* data = static_cast<std::uint8_t*>(sodium_malloc(capacity == 0 ? 1 : capacity));
  if (data == nullptr) return Error("cannot allocate protected memory for a secret");
  // sodium_malloc hands out memory filled with a non-zero pattern; clearing it lets a first resize
  // expose zeros.
  sodium_memzero(data, capacity == 0 ? 1 : capacity);
  return SecretBytes(data, capacity);
}

// The source is left null and empty, so its destructor frees nothing.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test, assigning an object to itself would free the very buffer it is about to
  // keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::resize(std::size_t size) {
  // A larger request is cut to the capacity without an error, and the buffer never grows.
  if (size > capacity_) size = capacity_;
  if (size < size_) sodium_memzero(data_ + size, size_ - size);
  size_ = size;
}

void SecretBytes::release() {
  // sodium_free zeroes the memory before it gives it back.
  if (data_ != nullptr) sodium_free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

Expected<SecretBytes> read_secret_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO put in a key's place must not hang the caller.
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
  // One byte more than allowed shows a file that is too large.
  auto secret = SecretBytes::allocate(max_bytes + 1);
  if (!secret) return secret;
  std::size_t used = 0;
  for (;;) {
    secret->resize(secret->capacity());
    const ssize_t got = ::read(fd.get(), secret->data() + used, secret->capacity() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_error(errno);
    used += static_cast<std::size_t>(got);
    secret->resize(used);
    if (used > max_bytes) return Error("larger than " + std::to_string(max_bytes) + " bytes");
    // With a limit of 100 the buffer holds 101 bytes: a 100-byte file leaves room for one more,
    // and the next read returns 0. The size check above comes first, so read is never given zero
    // room, which would look like the end of the file.
    if (got == 0) break;
  }
  return secret;
}

}  // namespace orvex::signing
