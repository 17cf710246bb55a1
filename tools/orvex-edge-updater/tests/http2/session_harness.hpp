// The server's HTTP/2 session driven from memory: a recording handler
// behind it, and in front either nghttp2's own client session (well-formed
// traffic, responses decoded) or hand-made frames (abuse), with the
// server's output read back as frames.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http2/receive_budget.hpp"
#include "http2/server_limits.hpp"
#include "http2/session.hpp"
#include "http2/stream_handler.hpp"

namespace orvex::http2::testing {

inline constexpr std::size_t MAX_FRAME = 16384;
inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A frame as it travels: 9-byte header, then the payload.
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

[[nodiscard]] std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload);
// The complete frames in `bytes`, in order.
[[nodiscard]] std::vector<Frame> parse_frames(std::string_view bytes);
// The 32-bit big-endian number at `offset` of a payload (error codes, ids).
[[nodiscard]] std::uint32_t u32(std::string_view payload, std::size_t offset = 0);
[[nodiscard]] std::string be32(std::uint32_t value);

// A header block in HPACK without indexing, so every block stands alone.
[[nodiscard]] std::string hpack(const Headers& headers);
// A gRPC-style request's headers for `path`, with `extra` ones after them.
[[nodiscard]] Headers request_headers(std::string_view path = "/svc/Call", const Headers& extra = {});
// A header block as HEADERS and as many CONTINUATION frames as it takes.
[[nodiscard]] std::string header_frames(std::int32_t stream, std::string_view block, bool end_stream);
// A request's HEADERS (`request_headers()` and `extra`) on `stream`.
[[nodiscard]] std::string request(std::int32_t stream, const Headers& extra = {}, bool end_stream = true);
// The client's side of the preface: magic and an empty SETTINGS.
[[nodiscard]] std::string client_preface();

// A response body of fixed chunks, then trailers; it may be told to wait.
class ScriptedBody final : public ResponseBody {
 public:
  ScriptedBody(std::vector<std::string> chunks, Headers trailers, bool wait_first)
      : chunks_(std::move(chunks)), trailers_(std::move(trailers)), waiting_(wait_first) {}
  Chunk next() override;

 private:
  std::vector<std::string> chunks_;
  Headers trailers_;
  std::size_t next_ = 0;
  bool waiting_;
};

// Records what each stream brought and answers as told.
class RecordingHandler final : public StreamHandler {
 public:
  enum class Answer {
    at_end,       // headers, the body chunks and trailers once the request has ended
    at_headers,   // the same as soon as the headers are complete
    pending,      // headers at the end of the request, then a body that waits
    never,        // keep reading, never answer
    in_full,      // at the end, headers, the body known in full (the chunks joined) and trailers
  };
  struct Call {
    Headers headers;
    std::string data;
    bool ended = false;
    bool closed = false;
  };

  void on_request_headers(Responder& responder, StreamId stream, RequestHeaders headers) override;
  void on_request_data(Responder& responder, StreamId stream, std::string_view bytes) override;
  void on_request_end(Responder& responder, StreamId stream) override;
  void on_stream_close(StreamId stream) override;

  Answer answer = Answer::at_end;
  // Called when a request's headers are complete, before the answer.
  std::function<void(Responder&, StreamId)> on_headers;
  std::vector<std::string> body{"response"};
  Headers trailers{{"grpc-status", "0"}};
  std::map<StreamId, Call> calls;
  std::size_t open = 0;  // streams heard of and not yet closed

 private:
  void respond(Responder& responder, StreamId stream, bool wait_first);
};

// The server side: a session with its handler; bytes in, bytes out.
class Server {
 public:
  explicit Server(const ServerLimits& limits = {}, std::shared_ptr<ReceiveBudget> budget = nullptr);

  // Feeds bytes in pieces of at most `piece`; false once the session said it
  // cannot go on (then nothing more is fed).
  bool feed(std::string_view bytes, std::size_t piece = 16384);
  // Everything the session has to send now.
  [[nodiscard]] std::string take();

  RecordingHandler handler;
  std::unique_ptr<Session> session;
  bool alive = true;
  int budget_turns = 0;  // how often the budget said this connection's turn may have come
};

// nghttp2's client session with the callbacks a test reads.
class Client {
 public:
  struct Response {
    Headers headers;
    Headers trailers;
    std::string data;
    std::optional<std::uint32_t> reset;  // RST_STREAM's error code
    bool closed = false;
  };

  // `settings` go into the client's first SETTINGS; `manual_window`: data
  // received is acknowledged only through acknowledge().
  explicit Client(std::vector<nghttp2_settings_entry> settings = {}, bool manual_window = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a stream; `body` is sent as flow control allows, and the stream
  // is ended after it when `end`.
  StreamId request(const Headers& headers, std::optional<std::string> body = std::string(), bool end = true);
  // More body for an open stream.
  void send(StreamId stream, std::string bytes, bool end);
  void acknowledge(StreamId stream, std::size_t bytes);
  void reset(StreamId stream, std::uint32_t code);

  [[nodiscard]] std::string take();
  void feed(std::string_view bytes);

  std::map<StreamId, Response> responses;
  std::optional<std::uint32_t> goaway;
  std::optional<std::int32_t> goaway_last_stream;
  nghttp2_session* raw = nullptr;

 private:
  struct Outgoing {
    std::string bytes;
    bool end = false;
  };
  struct Callbacks;
  std::map<StreamId, Outgoing> outgoing_;
};

// Moves bytes between the two until neither has anything more to say.
void exchange(Client& client, Server& server);

}  // namespace orvex::http2::testing
