#include "http2/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "http2/session.hpp"

namespace orvex::http2 {
namespace {

constexpr std::size_t READ_CHUNK = 16384;
// Output gathered into one write.
constexpr std::size_t WRITE_BATCH = 65536;
// Frames waiting for a peer that does not read; past this the connection
// stops reading until its output drains.
constexpr std::size_t MAX_QUEUED_FRAMES = 1024;
// A request that brings no new bytes for this long is cancelled, so a peer
// cannot park buffered messages forever.
constexpr std::chrono::seconds REQUEST_STALL_LIMIT{60};
// How often held-back acknowledgements are retried and stalls looked for.
constexpr std::chrono::seconds HOUSEKEEPING_PERIOD{1};
// A connection whose requests held this much returns freed memory to the
// system when it closes; the allocator would otherwise keep it.
constexpr std::size_t TRIM_AFTER_BYTES = 1024 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<ByteStream> stream, std::unique_ptr<StreamHandler> handler,
             std::shared_ptr<ReceiveBudget> budget)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        budget_(std::move(budget)),
        housekeeping_(stream_->executor()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    session_ = Session::create(*handler_, [weak = weak_from_this(), executor = stream_->executor()](StreamId id) {
      // A sender on another thread wakes the stream up through the strand;
      // a connection that is gone by then is simply not woken.
      return std::function<void()>([weak, executor, id] {
        asio::post(executor, [weak, id] {
          if (auto self = weak.lock()) self->resume(id);
        });
      });
    }, budget_);
    if (!session_ || !session_->start()) return close();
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
    if (output_.empty()) {
      if (session_->finished()) close();
      return;
    }
    writing_ = true;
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

  void schedule_housekeeping() {
    housekeeping_.expires_after(HOUSEKEEPING_PERIOD);
    housekeeping_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->closed_) return;
      if (self->budget_) self->peak_held_ = std::max(self->peak_held_, self->budget_->held());
      self->session_->retry_acknowledgements();
      self->session_->cancel_stalled_requests(std::chrono::steady_clock::now(), REQUEST_STALL_LIMIT);
      self->flush();
      if (!self->closed_) self->schedule_housekeeping();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    housekeeping_.cancel();
    stream_->close();
    // Dropping the handler drops its calls and their response streams:
    // work they started goes on, and what it sends from now on is
    // discarded.
    session_.reset();
    handler_.reset();
    if (peak_held_ >= TRIM_AFTER_BYTES) ::malloc_trim(0);
  }

  // Called on the strand when a waiting response body has something new.
  void resume(StreamId id) {
    if (closed_) return;
    session_->resume(id);
    flush();
  }

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<StreamHandler> handler_;
  std::unique_ptr<Session> session_;  // refers to handler_
  std::shared_ptr<ReceiveBudget> budget_;
  asio::steady_timer housekeeping_;
  std::size_t peak_held_ = 0;
  std::array<std::uint8_t, READ_CHUNK> input_{};
  std::string output_;
  bool writing_ = false;
  bool read_paused_ = false;
  bool closed_ = false;
};

}  // namespace

void serve_connection(std::unique_ptr<ByteStream> stream, const HandlerFactory& make_handler,
                      std::shared_ptr<ReceiveBudget> budget) {
  std::make_shared<Connection>(std::move(stream), make_handler(), std::move(budget))->start();
}

}  // namespace orvex::http2
