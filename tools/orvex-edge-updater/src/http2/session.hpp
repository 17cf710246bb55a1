#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http2/abuse_policy.hpp"
#include "http2/block_pool.hpp"
#include "http2/connection_budget.hpp"
#include "http2/receive_budget.hpp"
#include "http2/server_limits.hpp"
#include "http2/stream_handler.hpp"

struct nghttp2_session;

namespace orvex::http2 {

// The server side of one HTTP/2 connection without any I/O: bytes from the
// peer go in, frames for the peer come out, and request streams are handed
// to a StreamHandler. Single-threaded: the owner calls it from one thread (its event loop).
class Session final : private Responder, private ConnectionBudget::Acknowledger {
 public:
  // Makes the function that wakes a stream's pending body from any thread.
  using ResumerFactory = std::function<std::function<void()>(StreamId)>;

  // Nothing when the HTTP/2 library cannot make a session (out of memory).
  // Without a budget, request data is acknowledged as it arrives. The
  // limits give the streams and header lists a peer may open and send;
  // `budget_turn` is called, from any thread, when this connection's turn
  // for the shared budget may have come (the owner then calls
  // retry_acknowledgements on its own loop).
  [[nodiscard]] static std::unique_ptr<Session> create(StreamHandler& handler, ResumerFactory resumers,
                                                       std::shared_ptr<ReceiveBudget> budget = nullptr,
                                                       const ServerLimits& limits = {},
                                                       std::function<void()> budget_turn = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() override;

  // Queues the server's SETTINGS; false when that fails.
  [[nodiscard]] bool start();
  // Takes bytes from the peer; false when the connection cannot go on
  // (no preface, a protocol error, a flood).
  [[nodiscard]] bool receive(const std::uint8_t* data, std::size_t size);
  // Appends pending output to `out` until it holds at least `batch` bytes or
  // nothing is left; false on a fatal error.
  [[nodiscard]] bool take_output(std::string& out, std::size_t batch);
  // Neither side has anything more to say: the connection can be closed.
  [[nodiscard]] bool finished() const;
  // Frames queued for the peer, not yet taken as output.
  [[nodiscard]] std::size_t queued_frames() const;
  // Pulls a waiting response body again.
  void resume(StreamId stream);
  // Acknowledges request data held back while the budget was spent, as far
  // as it now fits.
  void retry_acknowledgements();
  // Resets (CANCEL) every request still being read that has brought nothing
  // new for `limit`, and every response whose peer has kept its
  // flow-control window shut for `limit`. Gives the request bytes this
  // released.
  std::size_t cancel_stalled_requests(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration limit);
  // Request bytes this connection's handler holds within the budget.
  [[nodiscard]] std::size_t held() const { return budget_.held(); }
  // No stream is open.
  [[nodiscard]] bool idle() const { return streams_.empty(); }
  // The peer's preface (magic and first SETTINGS) has arrived.
  [[nodiscard]] bool preface_received() const { return preface_received_; }
  // Queues GOAWAY (NO_ERROR): no new streams; the session finishes once the
  // open ones have.
  void say_goodbye();
  // Gives the small blocks kept for reuse back to the process (when idle).
  void trim_memory() { pool_.trim(); }

 private:
  // One request stream as the transport sees it.
  struct Stream {
    bool request_ended = false;  // the peer sent END_STREAM
    bool answered = false;       // a response is on its way: request bytes are no longer kept
    bool refused = false;        // reset for its header list: the handler never hears of it
    bool body_done = false;      // the response body has ended (trailers queued)
    ConnectionBudget::Share share;  // its request bytes held and owed
    std::chrono::steady_clock::time_point last_activity;  // when its last bytes arrived
    std::optional<std::chrono::steady_clock::time_point> window_shut_since;  // of a response with more to say
    std::unique_ptr<ResponseBody> body_source;
    std::shared_ptr<const Headers> trailers;  // of a body known in full (no source)
    std::string body;  // bytes of the current chunk not yet handed over
    std::size_t body_offset = 0;

    [[nodiscard]] bool has_body() const { return body_source || trailers; }
  };
  struct Callbacks;

  Session(StreamHandler& handler, ResumerFactory resumers, std::shared_ptr<ReceiveBudget> budget,
          const ServerLimits& limits, std::function<void()> budget_turn);

  void respond_without_body(StreamId stream, const Headers& headers) override;
  void respond(StreamId stream, const Headers& headers, std::unique_ptr<ResponseBody> body) override;
  void respond_in_full(StreamId stream, const Headers& headers, std::string body,
                       std::shared_ptr<const Headers> trailers) override;
  // The stream about to be answered, its request bytes released; nothing
  // when it is gone.
  Stream* begin_answer(StreamId stream);
  // Queues the response headers with this session's body reader; the stream
  // is reset when the library refuses them.
  void submit_response_with_body(StreamId stream, const Headers& headers);
  // Ends a body: its last DATA frame leaves the stream open for the trailers.
  ssize_t end_body(StreamId id, Stream& stream, const Headers& trailers, std::uint32_t* flags);
  [[nodiscard]] std::function<void()> resumer(StreamId stream) override;

  Stream* find(StreamId stream);
  void on_request_bytes(StreamId id, Stream& stream, std::size_t bytes);
  void acknowledge(StreamId stream, std::size_t bytes) override;
  void acknowledge_closed(std::size_t bytes) override;
  std::size_t release(StreamId id, Stream& stream);
  void end_for_abuse();
  [[nodiscard]] RequestHeaders header_block();
  void clear_header_block();
  ssize_t fill_body(StreamId stream, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);

  StreamHandler& handler_;
  ResumerFactory resumers_;
  ConnectionBudget budget_;
  const std::uint32_t max_concurrent_streams_;
  const std::uint32_t max_header_list_size_;
  const std::uint32_t header_table_size_;
  std::size_t header_block_size_ = 0;  // the header list arriving now, as HTTP/2 counts its size
  // The request header block arriving now (HTTP/2 never interleaves two):
  // its names and values one after another, and where each field is. Kept
  // from request to request, so a call copies its headers without
  // allocating.
  struct FieldPlace {
    std::size_t offset, name_size, value_size;
  };
  std::string header_bytes_;
  std::vector<FieldPlace> header_fields_;
  std::vector<HeaderView> header_views_;
  // The request stream whose header block is arriving, found once per block.
  StreamId header_stream_id_ = 0;
  Stream* header_stream_ = nullptr;
  bool preface_received_ = false;
  bool going_away_ = false;
  bool ended_for_abuse_ = false;
  AbusePolicy abuse_;
  // When the bytes being taken in arrived: read once per batch, not per
  // stream, as a stall is measured in seconds.
  std::chrono::steady_clock::time_point arrival_ = std::chrono::steady_clock::now();
  // The library's allocations and the stream map's nodes come from here:
  // declared first, so it outlives both.
  BlockPool pool_;
  nghttp2_session* session_ = nullptr;
  // Streams live in the map's nodes (which never move).
  std::pmr::unordered_map<StreamId, Stream> streams_{&pool_};
};

}  // namespace orvex::http2
