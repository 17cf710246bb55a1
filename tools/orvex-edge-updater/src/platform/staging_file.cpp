#include "platform/staging_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "files/durable_file.hpp"
#include "files/unique_fd.hpp"

namespace orvex::platform {

namespace {

// Pieces are gathered into chunks of this size before they are written.
constexpr std::size_t CHUNK_BYTES = 1024 * 1024;
// Chunks waiting for the writer; the receiving thread waits beyond that.
constexpr std::size_t MAX_QUEUED_CHUNKS = 4;
// Written data is handed to the disk in steps of this size while the body
// still arrives, so the final flush has little left to do.
constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

Expected<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

// The writer thread and the queue between it and the receiving thread.
struct StagingFile::Writer {
  files::UniqueFd fd;
  BodyObserver* observer = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queued;      // full chunks, oldest first
  std::vector<std::string> spare;      // written chunks, kept for reuse
  bool busy = false;                   // the writer holds a chunk
  bool stopping = false;
  std::optional<Error> failure;        // the first write that failed

  std::string filling;                 // the chunk the receiving thread fills
  std::uint64_t written = 0;           // bytes the writer has written
  std::uint64_t handed_to_disk = 0;    // bytes whose writeback has started
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || !queued.empty(); });
      if (queued.empty()) return;
      std::string chunk = std::move(queued.front());
      queued.pop_front();
      busy = true;
      const bool failed_before = failure.has_value();
      lock.unlock();
      std::optional<Error> error;
      if (!failed_before) {
        if (auto done = write_all(fd.get(), chunk); !done) {
          error = std::move(done).error();
        } else {
          watch(chunk);
          start_writeback(chunk.size());
        }
      }
      chunk.clear();
      lock.lock();
      if (error && !failure) failure = std::move(error);
      spare.push_back(std::move(chunk));
      busy = false;
      changed.notify_all();
    }
  }

  // Whatever watches the bytes cannot stop the writing.
  void watch(std::string_view chunk) {
    if (observer == nullptr) return;
    try {
      observer->received(chunk);
    } catch (...) {
    }
  }

  // Starts the disk writing out what is written so far, without waiting.
  // Only a hint: where it is not supported the final flush does it all.
  void start_writeback(std::size_t bytes) {
    written += bytes;
    if (written - handed_to_disk < WRITEBACK_STEP) return;
    (void)::sync_file_range(fd.get(), static_cast<off64_t>(handed_to_disk),
                            static_cast<off64_t>(written - handed_to_disk), SYNC_FILE_RANGE_WRITE);
    handed_to_disk = written;
  }

  // Hands the chunk being filled to the writer, waiting while the queue is full.
  Expected<void> push_filling() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return failure || queued.size() < MAX_QUEUED_CHUNKS; });
    if (failure) return *failure;
    if (filling.empty()) return {};
    queued.push_back(std::move(filling));
    filling = take_spare();
    changed.notify_all();
    return {};
  }

  // Waits until the writer has written everything queued.
  Expected<void> drain() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return queued.empty() && !busy; });
    if (failure) return *failure;
    return {};
  }

  std::string take_spare() {
    std::string chunk;
    if (!spare.empty()) {
      chunk = std::move(spare.back());
      spare.pop_back();
    }
    chunk.clear();
    return chunk;
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
      queued.clear();
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Expected<std::unique_ptr<StagingFile>> StagingFile::create(const std::filesystem::path& path,
                                                           BodyObserver* observer) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  // A fresh file only: a link planted at this name is not followed, and a
  // file another call is writing under the same name is not shared.
  auto writer = std::make_unique<Writer>();
  writer->fd = files::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600));
  if (!writer->fd.valid()) return errno_error(errno);
  writer->observer = observer;
  if (observer != nullptr) observer->restart();
  // Runnable from the start: once renamed into place it needs nothing more.
  if (::fchmod(writer->fd.get(), files::EXECUTABLE_MODE) != 0) {
    const int error = errno;
    std::filesystem::remove(path, ignored);
    return errno_error(error);
  }
  try {
    writer->filling.reserve(CHUNK_BYTES);
    Writer* raw = writer.get();
    writer->thread = std::thread([raw] { raw->run(); });
  } catch (const std::exception& e) {
    std::filesystem::remove(path, ignored);
    return Error(std::string("cannot start the writer: ") + e.what());
  }
  return std::unique_ptr<StagingFile>(new StagingFile(path, std::move(writer)));
}

StagingFile::StagingFile(std::filesystem::path path, std::unique_ptr<Writer> writer)
    : path_(std::move(path)), writer_(std::move(writer)) {}

StagingFile::~StagingFile() {
  writer_->stop();
  writer_->fd.reset();
  // Nothing can use a partial file, and each one left would keep a full
  // disk full.
  if (!kept_) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

Expected<void> StagingFile::close() {
  writer_->stop();
  if (writer_->fd.close() != 0) return errno_error(errno);
  kept_ = true;
  return {};
}

int StagingFile::fd() const { return writer_->fd.get(); }

Expected<void> StagingFile::append(std::string_view piece) {
  Writer& writer = *writer_;
  while (!piece.empty()) {
    const std::size_t room = CHUNK_BYTES - std::min(CHUNK_BYTES, writer.filling.size());
    const std::size_t take = std::min(room, piece.size());
    try {
      writer.filling.append(piece.substr(0, take));
    } catch (const std::exception&) {
      return Error("out of memory");
    }
    piece.remove_prefix(take);
    size_ += take;
    if (writer.filling.size() >= CHUNK_BYTES) {
      if (auto pushed = writer.push_filling(); !pushed) return pushed;
    }
  }
  return {};
}

Expected<void> StagingFile::finish() {
  Writer& writer = *writer_;
  if (auto pushed = writer.push_filling(); !pushed) return pushed;
  if (auto drained = writer.drain(); !drained) return drained;
  // A failed flush leaves nothing known to be on disk: the caller drops the file.
  if (files::fsync_retrying(writer.fd.get()) != 0) return errno_error(errno).with_context("sync");
  return {};
}

Expected<MappedFile> MappedFile::map(int fd, std::uint64_t size) {
  if (size == 0) return MappedFile(nullptr, 0);
  if (size > SIZE_MAX) return Error("a file of " + std::to_string(size) + " bytes cannot be mapped here");
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return errno_error(errno);
  // Read once, front to back.
  (void)::madvise(data, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  return MappedFile(data, static_cast<std::size_t>(size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Expected<std::uint64_t> free_space(const std::filesystem::path& directory) {
  struct statvfs64 info {};
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  if (::statvfs64(dir.c_str(), &info) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace orvex::platform
