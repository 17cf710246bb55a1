// Frames on streams that have ended, frame by frame: each row's bytes go
// into a fresh session, and what comes out is what nghttp2's own server
// (nghttpd) sends for the same bytes: a frame on a stream the peer has
// ended or reset is a connection error STREAM_CLOSED; a frame the peer may
// have sent before it saw our reset, or on a stream closed too long ago to
// be remembered, is ignored.
#include <gtest/gtest.h>

#include <functional>

#include "session_harness.hpp"

namespace orvex::http2::testing {
namespace {

constexpr std::uint8_t END_STREAM = NGHTTP2_FLAG_END_STREAM;

std::string data(std::int32_t stream, std::string_view bytes = "test", std::uint8_t flags = END_STREAM) {
  return frame(NGHTTP2_DATA, flags, stream, bytes);
}
std::string reset(std::int32_t stream) { return frame(NGHTTP2_RST_STREAM, 0, stream, be32(NGHTTP2_CANCEL)); }
std::string window_update(std::int32_t stream) { return frame(NGHTTP2_WINDOW_UPDATE, 0, stream, be32(1000)); }
std::string priority(std::int32_t stream) {
  return frame(NGHTTP2_PRIORITY, 0, stream, be32(0) + std::string(1, '\x0f'));
}

// How the handler answers a request.
enum class Answer {
  at_end,     // headers, body and trailers once the request has ended
  never,      // keeps reading
  at_once,    // trailers only as soon as the headers are in, as the gRPC layer answers a request it refuses
};

struct Step {
  std::string bytes;
  bool answer_out = false;  // the server's output is taken afterwards: its answer has left and the stream closed
};

struct Case {
  const char* name;
  Answer answer;
  std::function<std::vector<Step>()> steps;  // after the client's preface
  std::optional<std::uint32_t> goaway;       // its code (its last stream: the highest one opened)
  bool answered;                             // stream 1's answer (HEADERS) came out
};

// Streams 1, 3, ... each answered and closed, then `last` more bytes.
std::vector<Step> closed_streams(int count, std::string last) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) steps.push_back({request(1 + 2 * i), true});
  steps.push_back({std::move(last)});
  return steps;
}

// The highest stream the peer opened.
std::uint32_t last_stream(const Server& server) {
  return server.handler.calls.empty() ? 0 : static_cast<std::uint32_t>(server.handler.calls.rbegin()->first);
}

void answer_at_once(Server& server) {
  server.handler.answer = RecordingHandler::Answer::never;
  server.handler.on_headers = [](Responder& responder, StreamId id) {
    responder.respond_without_body(id,
                                   {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "12"}});
  };
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      // The peer has ended its side (half-closed remote): nothing but
      // WINDOW_UPDATE, PRIORITY and RST_STREAM may follow.
      {"HEADERS again on a stream the peer has ended", Answer::never,
       [] { return std::vector<Step>{{request(1)}, {request(1)}}; }, NGHTTP2_STREAM_CLOSED, false},
      {"DATA on a stream the peer has ended, before the answer left", Answer::at_end,
       [] { return std::vector<Step>{{request(1) + data(1)}}; }, NGHTTP2_STREAM_CLOSED, false},
      // The peer reset the stream.
      {"DATA after the peer's RST_STREAM", Answer::never,
       [] { return std::vector<Step>{{request(1, {}, false)}, {reset(1)}, {data(1)}}; }, NGHTTP2_STREAM_CLOSED, false},
      {"HEADERS after the peer's RST_STREAM", Answer::never,
       [] { return std::vector<Step>{{request(1, {}, false)}, {reset(1)}, {request(1)}}; }, NGHTTP2_STREAM_CLOSED,
       false},
      // Both sides have ended: the stream is closed.
      {"DATA after both sides ended", Answer::at_end, [] { return std::vector<Step>{{request(1), true}, {data(1)}}; },
       NGHTTP2_STREAM_CLOSED, true},
      {"HEADERS after both sides ended", Answer::at_end,
       [] { return std::vector<Step>{{request(1), true}, {request(1)}}; }, NGHTTP2_STREAM_CLOSED, true},
      {"DATA after both sides ended, the answer given at once", Answer::at_once,
       [] { return std::vector<Step>{{request(1), true}, {data(1)}}; }, NGHTTP2_STREAM_CLOSED, true},
      // The peer may have sent these before it saw our RST_STREAM (an
      // answer that came before the request's end): ignored.
      {"DATA after our RST_STREAM", Answer::at_once,
       [] { return std::vector<Step>{{request(1, {}, false), true}, {data(1, "more", 0)}, {data(1)}}; }, std::nullopt,
       true},
      {"trailers after our RST_STREAM", Answer::at_once,
       [] { return std::vector<Step>{{request(1, {}, false), true}, {request(1)}}; }, std::nullopt, true},
      // Frames allowed on a closed stream. A bodiless request is answered
      // at once, trailers only (the gRPC layer refuses it so), so the stream
      // is closed, not half-closed, when these arrive: conformance suites
      // that expect it still open, to answer a WINDOW_UPDATE or PRIORITY on
      // it or to find the open-stream limit passed by such requests, report
      // a failure there. The early answer is the contract's and stays.
      {"WINDOW_UPDATE, PRIORITY and RST_STREAM after both sides ended", Answer::at_once,
       [] { return std::vector<Step>{{request(1), true}, {window_update(1) + priority(1) + reset(1)}}; }, std::nullopt,
       true},
      {"more bodiless requests than may be open at once, each answered at once", Answer::at_once,
       [] { return closed_streams(101, ""); }, std::nullopt, true},
      // Closed streams are remembered only as many as may be open at once
      // (100): older ones are forgotten, and a frame on them ignored, so a
      // flood of short streams costs no more than that.
      {"DATA on a stream closed 100 streams ago", Answer::at_end, [] { return closed_streams(101, data(1)); },
       std::nullopt, true},
      {"DATA on a stream closed 99 streams ago", Answer::at_end, [] { return closed_streams(100, data(1)); },
       NGHTTP2_STREAM_CLOSED, true},
  };
  return table;
}

TEST(ClosedStreams, FramesOnThemAreAnsweredAsTheLibrarysOwnServerDoes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Server server;
    if (c.answer == Answer::at_once) answer_at_once(server);
    if (c.answer == Answer::never) server.handler.answer = RecordingHandler::Answer::never;
    ASSERT_TRUE(server.feed(client_preface()));
    std::vector<Frame> out = parse_frames(server.take());
    for (const auto& step : c.steps()) {
      ASSERT_TRUE(server.feed(step.bytes));
      if (step.answer_out) {
        for (auto& f : parse_frames(server.take())) out.push_back(std::move(f));
      }
    }
    for (auto& f : parse_frames(server.take())) out.push_back(std::move(f));

    std::optional<std::uint32_t> goaway;
    bool answered = false;
    for (const auto& f : out) {
      if (f.type == NGHTTP2_GOAWAY) {
        goaway = u32(f.payload, 4);
        EXPECT_EQ(u32(f.payload), last_stream(server));
      }
      if (f.type == NGHTTP2_HEADERS && f.stream == 1) answered = true;
      // A frame on an ended stream is the connection's error, never the stream's.
      EXPECT_FALSE(f.type == NGHTTP2_RST_STREAM && f.stream == 1 && u32(f.payload) == NGHTTP2_STREAM_CLOSED);
    }
    EXPECT_EQ(goaway, c.goaway);
    EXPECT_EQ(answered, c.answered);
    if (c.goaway) {
      EXPECT_TRUE(server.session->finished());
    } else {
      // The connection goes on: the next request is answered.
      const auto next = static_cast<std::int32_t>(last_stream(server) + 2);
      ASSERT_TRUE(server.feed(request(next)));
      (void)server.take();
      EXPECT_TRUE(server.handler.calls.at(next).closed);
    }
  }
}

}  // namespace
}  // namespace orvex::http2::testing
