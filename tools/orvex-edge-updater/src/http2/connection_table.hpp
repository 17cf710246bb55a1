#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace orvex::http2 {

// The connections open at once, TLS handshakes included: at most
// `capacity`. When a new one comes and the table is full, the connection
// idle the longest (no open stream) is asked to end and gives up its
// place; when none is idle the new one is refused. Shared by the
// listener and every connection, from any thread.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // Asks a connection to end; called from any thread, so it must only hand
  // the work to the connection's own event loop.
  using Ending = std::function<void()>;
  class Place;

  [[nodiscard]] static std::shared_ptr<ConnectionTable> create(std::size_t capacity);

  // A place for a new connection, idle from now on; nothing when the table
  // is full of busy connections.
  [[nodiscard]] std::unique_ptr<Place> admit();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    Ending ending;
  };

  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}
  void leave(std::uint64_t id);
  void set_idle(std::uint64_t id, bool idle);
  void on_end(std::uint64_t id, Ending ending);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // Evicted before they said how to end them: told as soon as they do.
  std::unordered_set<std::uint64_t> asked_early_;
};

// One connection's place in the table; destroying it frees the place.
class ConnectionTable::Place {
 public:
  Place(std::shared_ptr<ConnectionTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { table_->leave(id_); }

  // The connection has, or has no longer, an open stream.
  void set_idle(bool idle) { table_->set_idle(id_, idle); }
  // How to ask this connection to end (replacing any earlier way). Called
  // at once when it was already asked.
  void on_end(Ending ending) { table_->on_end(id_, std::move(ending)); }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_;
};

}  // namespace orvex::http2
