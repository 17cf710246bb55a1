#include "http2/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "http2/session.hpp"

namespace orvex::http2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 16384;
// Output gathered into one write.
constexpr std::size_t WRITE_BATCH = 65536;
// Frames waiting for a peer that does not read; past this the connection
// stops reading until its output drains.
constexpr std::size_t MAX_QUEUED_FRAMES = 1024;
// How often held-back acknowledgements are retried and the limits looked
// at: a quarter of the shortest limit, within these bounds.
constexpr std::chrono::milliseconds SHORTEST_HOUSEKEEPING_PERIOD{10};
constexpr std::chrono::milliseconds LONGEST_HOUSEKEEPING_PERIOD{1000};
// Freed request memory goes back to the system once this much of it has
// been freed; the allocator would otherwise keep it for the process.
constexpr std::size_t TRIM_AFTER_BYTES = 1024 * 1024;
// What a closed connection frees besides request bytes (its session, HPACK
// tables and buffers), roughly: a flood of connections ending gives its
// memory back too.
constexpr std::size_t CONNECTION_FOOTPRINT = 64 * 1024;

std::chrono::milliseconds housekeeping_period(const ServerLimits& limits) {
  const auto shortest = std::min({limits.stall_limit, limits.handshake_limit, limits.idle_limit});
  return std::clamp(shortest / 4, SHORTEST_HOUSEKEEPING_PERIOD, LONGEST_HOUSEKEEPING_PERIOD);
}

// Counts freed request bytes across connections and trims the heap when
// enough have come together, so that memory comes back after a mass cancel
// as well as after connections close.
void note_freed(std::size_t bytes) {
  static std::atomic<std::size_t> pending{0};
  if (bytes == 0 || pending.fetch_add(bytes) + bytes < TRIM_AFTER_BYTES) return;
  pending = 0;
  ::malloc_trim(0);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<ByteStream> stream, std::unique_ptr<StreamHandler> handler,
             std::shared_ptr<ReceiveBudget> budget, const ServerLimits& limits,
             std::unique_ptr<ConnectionTable::Place> place)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        budget_(std::move(budget)),
        limits_(limits),
        place_(std::move(place)),
        housekeeping_(stream_->executor()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    const auto executor = stream_->executor();
    const std::weak_ptr<Connection> weak = weak_from_this();
    // Work for this connection that another thread asks for is posted to
    // its event loop; a connection that is gone by then does nothing.
    const auto on_loop = [weak, executor](void (Connection::*work)()) {
      return std::function<void()>([weak, executor, work] {
        asio::post(executor, [weak, work] {
          if (auto self = weak.lock()) ((*self).*work)();
        });
      });
    };
    session_ = Session::create(
        *handler_,
        [weak, executor](StreamId id) {
          return std::function<void()>([weak, executor, id] {
            asio::post(executor, [weak, id] {
              if (auto self = weak.lock()) self->resume(id);
            });
          });
        },
        budget_, limits_, on_loop(&Connection::retry_acknowledgements));
    if (!session_ || !session_->start()) return close();
    if (place_) place_->on_end(on_loop(&Connection::end_for_room));
    started_ = Clock::now();
    flush();
    read();
    schedule_housekeeping();
  }

 private:
  void read() {
    stream_->async_read_some(asio::buffer(input_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(std::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) return close();
    // Garbage instead of the preface, a flood, or a failed callback: the
    // session cannot go on.
    if (!session_->receive(input_.data(), n)) return close();
    note_state();
    flush();
    if (closed_) return;
    if (output_backlogged()) {
      read_paused_ = true;
    } else {
      read();
    }
  }

  bool output_backlogged() const { return writing_ && session_->queued_frames() > MAX_QUEUED_FRAMES; }

  // Hands the session's pending output to the stream, one write at a time.
  void flush() {
    if (writing_ || closed_) return;
    output_.clear();
    if (!session_->take_output(output_, WRITE_BATCH)) return close();
    note_state();
    if (output_.empty()) {
      if (session_->finished()) close();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    stream_->async_write(asio::buffer(output_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->close();
      self->flush();
      if (!self->closed_ && self->read_paused_ && !self->output_backlogged()) {
        self->read_paused_ = false;
        self->read();
      }
    });
  }

  // Tells the table when the connection gains its first open stream or
  // loses its last one, so that only idle connections are ended for room.
  void note_state() {
    const bool idle = session_->idle();
    if (idle == reported_idle_) return;
    reported_idle_ = idle;
    idle_since_ = idle ? std::optional(Clock::now()) : std::nullopt;
    if (place_) place_->set_idle(idle);
  }

  void schedule_housekeeping() {
    housekeeping_.expires_after(housekeeping_period(limits_));
    housekeeping_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->closed_) return;
      self->housekeeping();
      if (!self->closed_) self->schedule_housekeeping();
    });
  }

  void housekeeping() {
    const auto now = Clock::now();
    if (!session_->preface_received() && now - started_ >= limits_.handshake_limit) return close();
    if (writing_ && now - write_started_ >= limits_.stall_limit) return close();
    peak_held_ = std::max(peak_held_, session_->held());
    session_->retry_acknowledgements();
    const std::size_t released = session_->cancel_stalled_requests(now, limits_.stall_limit);
    if (idle_since_ && now - *idle_since_ >= limits_.idle_limit) say_goodbye();
    // A goodbye the peer does not let out ends the connection anyway.
    if (goodbye_at_ && session_->idle() && now - *goodbye_at_ >= limits_.handshake_limit) return close();
    flush();
    // An idle connection keeps no blocks for calls that may never come.
    if (session_->idle()) session_->trim_memory();
    // The cancelled streams' buffers are gone once their resets are out.
    note_freed(released);
  }

  void say_goodbye() {
    if (goodbye_at_) return;
    goodbye_at_ = Clock::now();
    session_->say_goodbye();
  }

  // The table needs this connection's place for a new one.
  void end_for_room() {
    if (closed_) return;
    say_goodbye();
    flush();
  }

  void retry_acknowledgements() {
    if (closed_) return;
    session_->retry_acknowledgements();
    flush();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    housekeeping_.cancel();
    stream_->close();
    if (session_) peak_held_ = std::max(peak_held_, session_->held());
    // Dropping the handler drops its calls and their response streams:
    // work they started goes on, and what it sends from now on is
    // discarded.
    session_.reset();
    handler_.reset();
    place_.reset();
    note_freed(peak_held_ + CONNECTION_FOOTPRINT);
  }

  // Called on the connection's loop when a waiting response body has something new.
  void resume(StreamId id) {
    if (closed_) return;
    session_->resume(id);
    flush();
  }

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<StreamHandler> handler_;
  std::unique_ptr<Session> session_;  // refers to handler_
  std::shared_ptr<ReceiveBudget> budget_;
  const ServerLimits limits_;
  std::unique_ptr<ConnectionTable::Place> place_;
  asio::steady_timer housekeeping_;
  Clock::time_point started_;
  Clock::time_point write_started_;
  bool reported_idle_ = true;  // a new connection has no stream yet
  std::optional<Clock::time_point> idle_since_ = Clock::now();
  std::optional<Clock::time_point> goodbye_at_;
  std::size_t peak_held_ = 0;  // request bytes this connection's handler held at most
  std::array<std::uint8_t, READ_CHUNK> input_{};
  std::string output_;
  bool writing_ = false;
  bool read_paused_ = false;
  bool closed_ = false;
};

}  // namespace

void serve_connection(std::unique_ptr<ByteStream> stream, const HandlerFactory& make_handler,
                      std::shared_ptr<ReceiveBudget> budget, const ServerLimits& limits,
                      std::unique_ptr<ConnectionTable::Place> place) {
  std::make_shared<Connection>(std::move(stream), make_handler(), std::move(budget), limits, std::move(place))
      ->start();
}

}  // namespace orvex::http2
