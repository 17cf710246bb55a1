#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/https_client.hpp"

namespace orvex::platform {

// A staging file filled while its body arrives. It is created fresh (never
// through a link, never shared with another writer), made executable (0755)
// before any byte is written, and written by a thread of its own, so the
// receiving thread does not wait for the disk and whatever watches the bytes
// (a signature's hash) runs beside the transfer. Memory stays a few MiB
// whatever the file's size. Unless kept, the file is removed when this
// object goes: a partial file is never left behind.
class StagingFile {
 public:
  // `observer`, when given, sees every byte exactly as written, in order, on
  // the writer thread: restart() whenever the file is emptied again.
  [[nodiscard]] static Expected<std::unique_ptr<StagingFile>> create(const std::filesystem::path& path,
                                                                     BodyObserver* observer = nullptr);
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Queues `piece` after the bytes before it. Fails with the error of an
  // earlier write that failed (e.g. "No space left on device").
  [[nodiscard]] Expected<void> append(std::string_view piece);
  // Waits until every byte is written, then flushes data and mode to disk.
  [[nodiscard]] Expected<void> finish();
  // Bytes appended so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Its descriptor (read and write), e.g. to map what was written.
  [[nodiscard]] int fd() const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Closes the file, which then stays in place when this object goes. A
  // failure (some file systems report late write errors here) removes it.
  [[nodiscard]] Expected<void> close();

 private:
  struct Writer;
  StagingFile(std::filesystem::path path, std::unique_ptr<Writer> writer);

  std::filesystem::path path_;
  std::unique_ptr<Writer> writer_;
  std::uint64_t size_ = 0;
  bool kept_ = false;
};

// A file's first `size` bytes mapped read-only, e.g. to check a signature
// over a staged file without reading it into memory.
class MappedFile {
 public:
  [[nodiscard]] static Expected<MappedFile> map(int fd, std::uint64_t size);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes an unprivileged writer may still put on the file system that holds
// `directory`.
[[nodiscard]] Expected<std::uint64_t> free_space(const std::filesystem::path& directory);

}  // namespace orvex::platform
