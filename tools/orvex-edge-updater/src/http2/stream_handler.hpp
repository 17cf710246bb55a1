#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::http2 {

using StreamId = std::int32_t;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A request's header field as it arrived, valid only during the call that
// hands it over (the connection reuses the bytes for the next request).
struct HeaderView {
  std::string_view name;
  std::string_view value;
};
using RequestHeaders = std::span<const HeaderView>;

// The first value of header `name` (names arrive in lower case).
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
[[nodiscard]] std::optional<std::string_view> find_header(RequestHeaders headers, std::string_view name);

// A response body, pulled by the connection as the peer's flow control
// allows: bytes, nothing yet (the connection waits for its resumer to be
// called), or the end, with the trailers that close the stream.
class ResponseBody {
 public:
  struct Pending {};
  struct End {
    Headers trailers;
  };
  using Chunk = std::variant<std::string, Pending, End>;

  virtual ~ResponseBody() = default;
  [[nodiscard]] virtual Chunk next() = 0;
};

// How the layer above answers a stream. Valid only inside the handler's
// calls, which all run on the connection's one event loop.
class Responder {
 public:
  virtual ~Responder() = default;

  // A response of headers alone, ending the stream.
  virtual void respond_without_body(StreamId stream, const Headers& headers) = 0;
  // Response headers, then the body's chunks, then its trailers.
  virtual void respond(StreamId stream, const Headers& headers, std::unique_ptr<ResponseBody> body) = 0;
  // Response headers, a body known in full, then trailers: a unary answer.
  // The trailers are shared rather than copied, as most answers end alike.
  virtual void respond_in_full(StreamId stream, const Headers& headers, std::string body,
                               std::shared_ptr<const Headers> trailers) = 0;
  // A function, callable from any thread, that makes the connection pull a
  // pending body again; it does nothing once the connection is gone.
  [[nodiscard]] virtual std::function<void()> resumer(StreamId stream) = 0;
};

// The layer above the transport, one per connection: it learns what each
// request stream carries and answers through the responder.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;

  // The request's header block is complete. The views are valid during
  // this call only: keep copies of what is needed later.
  virtual void on_request_headers(Responder& responder, StreamId stream, RequestHeaders headers) = 0;
  // Request body bytes.
  virtual void on_request_data(Responder& responder, StreamId stream, std::string_view bytes) = 0;
  // The peer ended its side of the stream.
  virtual void on_request_end(Responder& responder, StreamId stream) = 0;
  // The stream is gone (finished, reset, or its connection closed).
  virtual void on_stream_close(StreamId stream) = 0;
};

}  // namespace orvex::http2
