#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::signing {

// Bytes that must not outlive their use: secret keys, passwords. They live
// in memory of their own (libsodium's guarded, locked pages, never swapped
// out where the system allows), are never copied by this class, and are
// overwritten with zeros when it goes.
class SecretBytes {
 public:
  // Room for `capacity` bytes, none of them used yet.
  [[nodiscard]] static Expected<SecretBytes> allocate(std::size_t capacity);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Uses the first `size` bytes (at most the capacity); bytes given up are
  // zeroed at once.
  void resize(std::size_t size);

 private:
  SecretBytes(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads a small regular file whole straight into secret memory (no other
// buffer ever holds its bytes). Anything but a regular file is refused
// before it is read, a file over `max_bytes` once that much has been read.
[[nodiscard]] Expected<SecretBytes> read_secret_file(const std::string& path, std::size_t max_bytes);

}  // namespace orvex::signing
