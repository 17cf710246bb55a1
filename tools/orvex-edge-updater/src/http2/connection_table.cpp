/*
 * Keeps the open connections under one mutex, each with the time it became idle and a callback
 * that ends it. Admission to a full table evicts the longest idle entry, and its place counts as
 * free at once, before that connection has closed. Callbacks run after the mutex is released, so
 * they may call back into the table.
 */
#include "http2/connection_table.hpp"

namespace orvex::http2 {

std::shared_ptr<ConnectionTable> ConnectionTable::create(std::size_t capacity) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity));
}

std::unique_ptr<ConnectionTable::Place> ConnectionTable::admit() {
  const auto now = std::chrono::steady_clock::now();
  Ending evict;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.idle_since) continue;
        if (oldest == entries_.end() || *it->second.idle_since < *oldest->second.idle_since) oldest = it;
      }
      if (oldest == entries_.end()) return nullptr;
      evict = std::move(oldest->second.ending);
      // With no callback yet, the id is remembered and on_end() calls the ending as soon as it is
      // given.
      if (!evict) asked_early_.insert(oldest->first);
      entries_.erase(oldest);
    }
    id = next_id_++;
    entries_.emplace(id, Entry{now, {}});
  }
  if (evict) evict();
  return std::make_unique<Place>(shared_from_this(), id);
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionTable::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An evicted id is already gone here, so erasing it again changes nothing.
  entries_.erase(id);
  asked_early_.erase(id);
}

void ConnectionTable::set_idle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (!idle) {
    it->second.idle_since.reset();
  } else if (!it->second.idle_since) {
    it->second.idle_since = std::chrono::steady_clock::now();
  }
}

void ConnectionTable::on_end(std::uint64_t id, Ending ending) {
  {
    std::lock_guard lock(mutex_);
    if (asked_early_.erase(id) == 0) {
      const auto it = entries_.find(id);
      if (it != entries_.end()) it->second.ending = std::move(ending);
      return;
    }
  }
  ending();
}

}  // namespace orvex::http2
