// Abusive peers, frame by frame: each row's bytes go into a fresh session,
// and what comes out is the reset, the GOAWAY or the bound that ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "session_harness.hpp"

namespace orvex::http2::testing {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// An HPACK integer with an `prefix`-bit prefix, the first byte's other bits
// being `pattern`.
std::string hpack_integer(std::uint8_t pattern, int prefix, std::size_t value) {
  // The largest value of the prefix is reserved to say that more bytes follow, so a value equal to
  // it already takes the long form. 4000 with a 7-bit prefix gives 0x7f, then 4000 - 127 = 3873 as
  // 0xa1 0x1e, low seven bits first.
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  std::string out;
  if (value < max) {
    out.push_back(static_cast<char>(pattern | value));
    return out;
  }
  out.push_back(static_cast<char>(pattern | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80u | (value & 0x7fu)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The function is given the round's index, from which callers derive stream ids that differ.
std::string repeat(int times, const std::function<std::string(int)>& one) {
  std::string out;
  for (int i = 0; i < times; ++i) out += one(i);
  return out;
}

// An entry takes six bytes: the id in two and the value in four, high byte first.
std::string settings_entry(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xffu)} + be32(value);
}

// One header of 4000 bytes put into the HPACK table, then nothing but
// one-byte references to it, over HEADERS and all the CONTINUATION frames
// the library accepts: a few hundred KB on the wire, gigabytes decoded.
std::string compression_bomb() {
  // The ordinary request fields go first, because HTTP/2 wants pseudo-headers ahead of regular
  // ones.
  std::string block = hpack(request_headers());
  block += hpack_integer(0x40, 6, 0);  // literal with incremental indexing, new name
  block += hpack_integer(0x00, 7, 5) + "x-big";
  // The entry counts 5 + 4000 + 32 = 4037 bytes, which fits HPACK's default table of 4096. A
  // larger one would not be stored, and the references below would point at nothing.
  block += hpack_integer(0x00, 7, 4000) + std::string(4000, 'b');
  const std::size_t frames = 9;
  // Fills the block up to exactly nine frames, so what stands before must be shorter than that.
  // The static table ends at index 61, so 62 is the newest entry, and each filler byte decodes to
  // a field of 4005 bytes.
  block += std::string(frames * MAX_FRAME - block.size(), static_cast<char>(0x80 | 62));  // index 62: the new entry
  return header_frames(1, block, true);
}

struct Abuse {
  const char* name;
  // A function rather than a string, so a row's bytes are built only when its turn comes.
  std::function<std::string()> bytes;  // after the client's preface
  bool goes_on;                        // the session takes all of it
  // No value means that none may be sent, not that the row doesn't care.
  std::optional<std::uint32_t> goaway;
  std::optional<std::uint32_t> reset;  // of stream 1
  std::size_t open_at_most;            // streams the handler has open afterwards
  bool finished = false;               // the session is done once its output is out
};

const std::vector<Abuse>& abuses() {
  static const std::vector<Abuse> table{
      {"a header list past the limit, in one field",
       [] { return request(1, {{"x-big", std::string(17000, 'v')}}) + request(3); }, true, std::nullopt,
       NGHTTP2_ENHANCE_YOUR_CALM, 1},
      {"a header list past the limit, in many fields",
       [] {
         // With 32 bytes of overhead per field these add up to 23890 bytes: past 16384 but below
         // four times that, so the stream is reset and the connection lives on.
         Headers many;
         for (int i = 0; i < 500; ++i) many.push_back({"x-h" + std::to_string(i), std::string(10, 'v')});
         return request(1, many) + request(3);
       },
       true, std::nullopt, NGHTTP2_ENHANCE_YOUR_CALM, 1},
      {"trailers past the limit",
       [] {
         // The request is left open, so the second header block on the same stream counts as
         // trailers.
         return request(1, {}, false) +
                header_frames(1, hpack({{"x-big", std::string(17000, 'v')}}), true) + request(3);
       },
       true, std::nullopt, NGHTTP2_ENHANCE_YOUR_CALM, 1},
      {"a compression bomb", compression_bomb, true, NGHTTP2_ENHANCE_YOUR_CALM, std::nullopt, 0, true},
      {"an HPACK table larger than announced",
       [] { return header_frames(1, hpack_integer(0x20, 5, 8192) + hpack(request_headers()), true); }, true,
       NGHTTP2_COMPRESSION_ERROR, std::nullopt, 0, true},
      {"more CONTINUATION frames than a header block may have",
       [] {
         // No frame here carries the END_HEADERS flag, so the block never completes and the number
         // of CONTINUATION frames alone has to stop it.
         std::string out = frame(NGHTTP2_HEADERS, 0, 1, hpack(request_headers()));
         return out + repeat(20, [](int) { return frame(NGHTTP2_CONTINUATION, 0, 1, hpack({{"x-c", "v"}})); });
       },
       false, std::nullopt, std::nullopt, 0},
      {"rapid reset: streams opened and reset at once",
       [] {
         return repeat(3000, [](int i) {
           // Streams opened by a client have odd, rising ids: 1, 3, 5 and so on up to 5999.
           const auto id = 1 + 2 * i;
           return request(id, {}, false) + frame(NGHTTP2_RST_STREAM, 0, id, be32(NGHTTP2_CANCEL));
         });
       },
       true, NGHTTP2_INTERNAL_ERROR, std::nullopt, 0, true},
      {"more streams than allowed at once",
       [] { return repeat(150, [](int i) { return request(1 + 2 * i, {}, false); }); }, true, std::nullopt,
       std::nullopt, 100},
      {"PINGs never read", [] { return repeat(5000, [](int) { return frame(NGHTTP2_PING, 0, 0, "12345678"); }); },
       false, std::nullopt, std::nullopt, 0},
      {"SETTINGS never read", [] { return repeat(5000, [](int) { return frame(NGHTTP2_SETTINGS, 0, 0, ""); }); },
       false, std::nullopt, std::nullopt, 0},
      {"SETTINGS with too many entries",
       [] {
         // Each entry is valid by itself, as push may be set to 0; only the count of 40 is
         // excessive.
         return frame(NGHTTP2_SETTINGS, 0, 0,
                      repeat(40, [](int) { return settings_entry(NGHTTP2_SETTINGS_ENABLE_PUSH, 0); }));
       },
       true, NGHTTP2_ENHANCE_YOUR_CALM, std::nullopt, 0, true},
      {"empty DATA frames",
       [] { return request(1, {}, false) + repeat(5000, [](int) { return frame(NGHTTP2_DATA, 0, 1, ""); }); }, true,
       NGHTTP2_ENHANCE_YOUR_CALM, std::nullopt, 1, true},
  };
  return table;
}

TEST(Abuse, EachEndsInAResetAGoawayOrABound) {
  for (const auto& abuse : abuses()) {
    SCOPED_TRACE(abuse.name);
    Server server;
    // Streams stay open unless the session ends them, so the handler's count shows what the limits
    // let through.
    server.handler.answer = RecordingHandler::Answer::never;
    // The bytes go in before any output is taken, so replies to PING and SETTINGS pile up as they
    // would for a peer that never reads.
    const bool went_on = server.feed(client_preface() + abuse.bytes());
    EXPECT_EQ(went_on, abuse.goes_on);

    std::optional<std::uint32_t> goaway;
    std::optional<std::uint32_t> reset;
    if (server.alive) {
      for (const auto& f : parse_frames(server.take())) {
        // A GOAWAY payload starts with the last stream id in four bytes, and the error code
        // follows. Only the first one counts, as for the reset below.
        if (f.type == NGHTTP2_GOAWAY && !goaway) goaway = u32(f.payload, 4);
        if (f.type == NGHTTP2_RST_STREAM && f.stream == 1 && !reset) reset = u32(f.payload);
      }
    }
    EXPECT_EQ(goaway, abuse.goaway);
    EXPECT_EQ(reset, abuse.reset);
    EXPECT_LE(server.handler.open, abuse.open_at_most);
    if (server.alive) {
      // Must come after take(): the session is finished only once its output is out.
      EXPECT_EQ(server.session->finished(), abuse.finished);
    }
    // Nothing of an over-long header list ever reaches the handler.
    for (const auto& [id, call] : server.handler.calls) {
      std::size_t size = 0;
      // HTTP/2 counts a header list this way: name, value and 32 bytes for each field.
      for (const auto& h : call.headers) size += h.name.size() + h.value.size() + 32;
      EXPECT_LE(size, 16384u) << "stream " << id;
    }
  }
}

TEST(Abuse, AfterAnOversizeHeaderListTheConnectionServesOthers) {
  Server server;
  // Both requests share one HPACK state, so the refused list must still be decoded to its end for
  // stream 3's headers to come out right.
  ASSERT_TRUE(server.feed(client_preface() + request(1, {{"x-big", std::string(17000, 'v')}}) + request(3)));
  (void)server.take();
  EXPECT_FALSE(server.handler.calls.contains(1));
  ASSERT_TRUE(server.handler.calls.contains(3));
  EXPECT_TRUE(server.handler.calls.at(3).ended);
  EXPECT_TRUE(server.session->idle());
}

TEST(Abuse, AWindowThatNeverOpensEndsEveryStreamAfterTheStallLimit) {
  Server server;
  // A window of 0 lets no response body through, so the answers stay stuck in the session.
  Client client({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<StreamId> ids;
  // 100 is also the number of streams the session allows at once, so the connection is full.
  for (int i = 0; i < 100; ++i) ids.push_back(client.request(request_headers(), "x"));
  exchange(client, server);
  EXPECT_EQ(server.handler.open, 100u);
  const auto now = steady_clock::now();
  server.session->cancel_stalled_requests(now, 1min);
  // The time is an argument, so a minute passes between the two calls without any waiting.
  server.session->cancel_stalled_requests(now + 1min, 1min);
  // The resets are still queued in the session; this exchange carries them to the client.
  exchange(client, server);
  for (const StreamId id : ids) EXPECT_EQ(client.responses.at(id).reset, NGHTTP2_CANCEL);
  EXPECT_EQ(server.handler.open, 0u);
  EXPECT_TRUE(server.session->idle());
}

}  // namespace
}  // namespace orvex::http2::testing
