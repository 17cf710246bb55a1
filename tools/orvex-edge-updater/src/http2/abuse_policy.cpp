#include "http2/abuse_policy.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>

namespace orvex::http2 {
namespace {

// A header block that goes on this many times past the header list limit
// is not a client's mistake but a compression bomb: its connection ends.
constexpr std::size_t HEADER_BOMB_FACTOR = 4;
// PING and SETTINGS acknowledgements waiting for a peer that does not read.
constexpr std::size_t MAX_QUEUED_ACKS = 1000;
// Entries in one SETTINGS frame.
constexpr std::size_t MAX_SETTINGS_ENTRIES = 32;
// CONTINUATION frames after one HEADERS frame.
constexpr std::size_t MAX_CONTINUATIONS = 8;
// Streams the peer may reset at once, and how many more per second.
constexpr std::uint64_t RESET_BURST = 1000;
constexpr std::uint64_t RESETS_PER_SECOND = 33;

}  // namespace

// The library's own flood limits, spelled out (they are its defaults): each
// ends the connection when passed.
void AbusePolicy::limit_library(nghttp2_option* option) {
  nghttp2_option_set_max_outbound_ack(option, MAX_QUEUED_ACKS);
  nghttp2_option_set_max_settings(option, MAX_SETTINGS_ENTRIES);
  nghttp2_option_set_max_continuations(option, MAX_CONTINUATIONS);
  nghttp2_option_set_stream_reset_rate_limit(option, RESET_BURST, RESETS_PER_SECOND);
}

AbusePolicy::HeaderField AbusePolicy::judge_header_field(std::size_t before, std::size_t after, std::size_t limit) {
  if (after > HEADER_BOMB_FACTOR * limit) return HeaderField::end_connection;
  if (after <= limit) return HeaderField::keep;
  return before <= limit ? HeaderField::reset_stream : HeaderField::drop;
}

bool AbusePolicy::allow_empty_frame(std::chrono::steady_clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - empty_frame_refill_;
  empty_frame_refill_ = now;
  empty_frame_allowance_ =
      std::min(EMPTY_FRAME_BURST, empty_frame_allowance_ + elapsed.count() * EMPTY_FRAMES_PER_SECOND);
  if (empty_frame_allowance_ < 1) return false;
  empty_frame_allowance_ -= 1;
  return true;
}

}  // namespace orvex::http2
