#pragma once

#include <chrono>
#include <cstddef>

struct nghttp2_option;

namespace orvex::http2 {

// The limits that keep a peer from flooding a connection: those the HTTP/2
// library enforces itself (set on its options) and those the session checks
// as frames arrive. Passing any of them ends the connection, but for a
// header list past the announced size, which resets its stream only.
// One per connection; single-threaded, like its connection.
class AbusePolicy {
 public:
  // What to do with a header field that brings its list to a size.
  enum class HeaderField {
    keep,            // within the list limit
    reset_stream,    // the first field past the limit: the stream is refused
    drop,            // later fields of a refused list
    end_connection,  // so far past the limit it is a compression bomb
  };

  // Sets the library's own flood limits on `option`.
  static void limit_library(nghttp2_option* option);

  // A header field took its list from `before` to `after` bytes (as HTTP/2
  // counts them) against a limit of `limit`.
  [[nodiscard]] static HeaderField judge_header_field(std::size_t before, std::size_t after, std::size_t limit);

  // Empty DATA frames (no payload, no END_STREAM) cost work and no flow
  // control: a burst is allowed, refilled over time. False once the peer
  // has sent more than that by `now`.
  [[nodiscard]] bool allow_empty_frame(std::chrono::steady_clock::time_point now);

  // Empty DATA frames a peer may send at once, and how many more it earns
  // per second.
  static constexpr double EMPTY_FRAME_BURST = 1000;
  static constexpr double EMPTY_FRAMES_PER_SECOND = 100;

 private:
  double empty_frame_allowance_ = EMPTY_FRAME_BURST;
  std::chrono::steady_clock::time_point empty_frame_refill_ = std::chrono::steady_clock::now();
};

}  // namespace orvex::http2
