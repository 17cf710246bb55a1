#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace orvex::platform {

// Lets a caller watch a firmware body arrive, e.g. to draw a progress line.
// The callbacks run on the downloading thread, synchronously; whatever they
// do (throwing included) does not change the course of the download. Any
// may be left empty.
struct DownloadProgress {
  // Bytes of the body received so far, and the announced size when the
  // server sent one. Called as data arrives and at least about once a second.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_bytes;
  // Called once when the download is over, whatever its outcome.
  std::function<void()> on_end;
  // A download cut off mid-body is tried again: retry `retry` of `retries`
  // starts after `wait`. Bytes reported after it count from the object's
  // start, the bytes already kept included.
  std::function<void(unsigned retry, unsigned retries, std::chrono::milliseconds wait)> on_retry;
  // Each piece of a body as it arrives over the network, retries included
  // (bytes kept from a cut-off attempt are not received again), for
  // counting traffic.
  std::function<void(std::uint64_t bytes)> on_received;
};

// Tells the watcher, on every way out of a download, that it is over.
class DownloadEndNotice {
 public:
  explicit DownloadEndNotice(const DownloadProgress& watcher) : watcher_(watcher) {}
  DownloadEndNotice(const DownloadEndNotice&) = delete;
  DownloadEndNotice& operator=(const DownloadEndNotice&) = delete;
  ~DownloadEndNotice() {
    if (!watcher_.on_end) return;
    try {
      watcher_.on_end();
    } catch (...) {
    }
  }

 private:
  const DownloadProgress& watcher_;
};

}  // namespace orvex::platform
