// The server's HTTP/2 session with well-behaved peers: what it announces,
// how requests reach the handler and answers reach the peer, flow control
// and the request budget, the stall limit, resets and goodbyes.
#include <gtest/gtest.h>

#include <chrono>

#include "session_harness.hpp"

namespace orvex::http2::testing {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longer than a frame (16384) and than HTTP/2's initial window (65535), so it cannot go out whole
// without WINDOW_UPDATEs from the peer.
const std::string BIG(100000, 'x');

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  if (auto value = find_header(headers, name)) return std::string(*value);
  return std::nullopt;
}

// The server's SETTINGS entries, in order.
std::vector<std::pair<std::uint16_t, std::uint32_t>> settings_of(const Frame& f) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> entries;
  // An entry is a 16-bit id and a 32-bit value, 6 bytes: a payload of 12 gives entries at 0 and 6.
  // A rest too short for an entry is passed over.
  for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
    const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[i]) << 8) |
                                               static_cast<unsigned char>(f.payload[i + 1]));
    entries.emplace_back(id, u32(f.payload, i + 2));
  }
  return entries;
}

TEST(Settings, TheServerSpeaksFirstWithItsLimits) {
  struct Case {
    const char* name;
    ServerLimits limits;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> expected;
  };
  ServerLimits other;
  other.max_concurrent_streams = 7;
  other.max_header_list_size = 1000;
  other.header_table_size = 512;
  const std::vector<Case> cases{
      {"defaults: the HPACK table stays HTTP/2's default and is not announced",
       {},
       {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}, {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384}}},
      {"other limits",
       other,
       {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 7},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1000},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 512}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.limits);
    // Nothing has been fed yet, so this is what the session queued at its start. The entries are
    // compared in order, not just by value.
    const auto frames = parse_frames(server.take());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(frames[0].flags, 0);
    EXPECT_EQ(settings_of(frames[0]), c.expected);
  }
}

TEST(Settings, ThePeersSettingsAreAcknowledgedAndThePrefaceNoted) {
  // The server's own SETTINGS are taken out first, so that they are not among the frames counted
  // at the end, where the ACK has to stand alone.
  Server server;
  (void)server.take();
  EXPECT_FALSE(server.session->preface_received());
  // The magic alone does not count as the preface: the flag turns with the client's SETTINGS
  // frame, which is fed separately to show it.
  ASSERT_TRUE(server.feed(PREFACE));
  EXPECT_FALSE(server.session->preface_received());
  ASSERT_TRUE(server.feed(frame(NGHTTP2_SETTINGS, 0, 0, "")));
  EXPECT_TRUE(server.session->preface_received());
  const auto frames = parse_frames(server.take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
  EXPECT_EQ(frames[0].flags, NGHTTP2_FLAG_ACK);
}

TEST(Settings, NoPrefaceNoSession) {
  // An HTTP/1.1 request and a run of zero bytes: both differ from the magic at the first byte.
  for (const std::string& garbage : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(100, '\0')}) {
    Server server;
    EXPECT_FALSE(server.feed(garbage)) << garbage;
  }
}

TEST(Exchange, RequestInResponseHeadersBodyAndTrailersOut) {
  // A body pulled chunk by chunk and one known in full look the same to the peer.
  for (const auto answer : {RecordingHandler::Answer::at_end, RecordingHandler::Answer::in_full}) {
    SCOPED_TRACE(answer == RecordingHandler::Answer::in_full ? "in full" : "in chunks");
    Server server;
    server.handler.answer = answer;
    server.handler.body = {"resp", "onse"};
    Client client;
    const StreamId id = client.request(request_headers("/svc/Call", {{"x-meta", "1"}}), "request body");
    exchange(client, server);

    const auto& call = server.handler.calls.at(id);
    EXPECT_EQ(header(call.headers, ":path"), "/svc/Call");
    EXPECT_EQ(header(call.headers, "x-meta"), "1");
    EXPECT_EQ(call.data, "request body");
    EXPECT_TRUE(call.ended);
    EXPECT_TRUE(call.closed);

    const auto& response = client.responses.at(id);
    EXPECT_EQ(header(response.headers, ":status"), "200");
    EXPECT_EQ(response.data, "response");
    ASSERT_EQ(response.trailers.size(), 1u);
    EXPECT_EQ(header(response.trailers, "grpc-status"), "0");
    EXPECT_TRUE(response.closed);
    // The request had ended before it was answered, so the stream closes by itself and needs no
    // RST_STREAM.
    EXPECT_FALSE(response.reset);
    EXPECT_TRUE(server.session->idle());
  }
}

TEST(Exchange, RequestTrailersEndTheRequestAndAreNotHeaders) {
  Server server;
  Client client;
  // HEADERS go out without END_STREAM. The handler answers at the end of the request, so after the
  // first exchange there is no answer yet and the trailers are what brings it on.
  const StreamId id = client.request(request_headers(), std::nullopt, false);
  exchange(client, server);
  std::vector<nghttp2_nv> trailer{{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("x-end")),
                                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("yes")), 5, 3,
                                   NGHTTP2_NV_FLAG_NONE}};
  ASSERT_EQ(nghttp2_submit_trailer(client.raw, id, trailer.data(), trailer.size()), 0);
  exchange(client, server);
  const auto& call = server.handler.calls.at(id);
  EXPECT_TRUE(call.ended);
  // Had the trailers come through on_request_headers(), the handler would have added x-end to this
  // list.
  EXPECT_FALSE(header(call.headers, "x-end"));
  EXPECT_EQ(client.responses.at(id).data, "response");
}

TEST(Exchange, AnAnswerBeforeTheRequestEndsTellsThePeerToStop) {
  Server server;
  server.handler.answer = RecordingHandler::Answer::at_headers;
  Client client;
  const StreamId id = client.request(request_headers(), std::nullopt, false);
  exchange(client, server);
  const auto& response = client.responses.at(id);
  EXPECT_EQ(response.data, "response");
  // The client has not ended its side, so closing the stream takes a reset; NO_ERROR says that the
  // answer is complete and the rest of the request is not wanted. `reset` is an optional, so this
  // also fails when no RST_STREAM came.
  EXPECT_EQ(response.reset, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(response.closed);
}

TEST(Exchange, APendingBodyGoesOnWhenResumed) {
  Server server;
  server.handler.answer = RecordingHandler::Answer::pending;
  Client client;
  const StreamId id = client.request(request_headers(), "x");
  // The body's first next() gives Pending, so both sides fall quiet once the headers are through,
  // and exchange() returns.
  exchange(client, server);
  EXPECT_EQ(header(client.responses.at(id).headers, ":status"), "200");
  EXPECT_TRUE(client.responses.at(id).data.empty());
  // The harness's own wake-up function does nothing, so the test has to say that the body can be
  // asked again.
  server.session->resume(id);
  exchange(client, server);
  EXPECT_EQ(client.responses.at(id).data, "response");
  EXPECT_TRUE(client.responses.at(id).closed);
}

TEST(Resets, APeersResetClosesTheStreamForTheHandler) {
  Server server;
  server.handler.answer = RecordingHandler::Answer::never;
  Client client;
  const StreamId id = client.request(request_headers(), "partial", false);
  exchange(client, server);
  EXPECT_EQ(server.handler.open, 1u);
  EXPECT_FALSE(server.session->idle());
  client.reset(id, NGHTTP2_CANCEL);
  exchange(client, server);
  EXPECT_TRUE(server.handler.calls.at(id).closed);
  EXPECT_EQ(server.handler.open, 0u);
  EXPECT_TRUE(server.session->idle());
}

TEST(FlowControl, AResponseWaitsForThePeersWindow) {
  for (const auto answer : {RecordingHandler::Answer::at_end, RecordingHandler::Answer::in_full}) {
    SCOPED_TRACE(answer == RecordingHandler::Answer::in_full ? "in full" : "in chunks");
    Server server;
    server.handler.answer = answer;
    server.handler.body = {BIG};
    // The setting gives each stream a window of 1000 bytes, and with manual windows the client
    // opens none by itself. The connection's window is not covered by it and starts at 65535.
    Client client({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}}, true);
    const StreamId id = client.request(request_headers(), "x");
    exchange(client, server);
    EXPECT_EQ(client.responses.at(id).data.size(), 1000u);
    EXPECT_FALSE(client.responses.at(id).closed);
    // Acknowledging what arrived opens the window again, frame by frame.
    for (int i = 0; i < 1000 && !client.responses.at(id).closed; ++i) {
      // The remaining 99000 bytes need at least 99 rounds of 1000. Stream 0 stands for the
      // connection: without its update the body would stop at 65535, short of 100000. The cap on
      // the rounds ends the loop if the stream stays open.
      ASSERT_EQ(nghttp2_submit_window_update(client.raw, NGHTTP2_FLAG_NONE, id, 1000), 0);
      ASSERT_EQ(nghttp2_submit_window_update(client.raw, NGHTTP2_FLAG_NONE, 0, 1000), 0);
      exchange(client, server);
    }
    EXPECT_EQ(client.responses.at(id).data, BIG);
    EXPECT_EQ(header(client.responses.at(id).trailers, "grpc-status"), "0");
    EXPECT_TRUE(client.responses.at(id).closed);
  }
}

TEST(FlowControl, WithoutABudgetRequestDataIsAcknowledgedAsItArrives) {
  Server server;
  server.handler.answer = RecordingHandler::Answer::never;
  Client client;
  // More than four initial windows of 65535, so it can arrive whole only if the server sends
  // WINDOW_UPDATEs while the request is still open.
  const StreamId id = client.request(request_headers(), std::string(300000, 'r'), false);
  exchange(client, server);
  EXPECT_EQ(server.handler.calls.at(id).data.size(), 300000u);
}

// The request budget: bytes are acknowledged only as far as they fit.
TEST(RequestBudget, AConnectionHoldsNoMoreThanItsShare) {
  struct Case {
    const char* name;
    std::size_t per_connection;
    std::size_t total;
    std::size_t sent;
    std::size_t limit;  // what the handler may hold once the peer is stuck
  };
  // The peer may always send one window (64 KiB - 1) unacknowledged.
  constexpr std::size_t WINDOW = 65535;
  // `limit` is the least of the bytes sent, the connection's share and the total: of 300000 bytes
  // the second row stops at the share of 100000, the third at the total of 120000.
  const std::vector<Case> cases{
      {"within both", 200000, 1000000, 150000, 150000},
      {"the connection's share", 100000, 1000000, 300000, 100000},
      {"the total", 1000000, 120000, 300000, 120000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReceiveBudget>(c.per_connection, c.total);
    Server server({}, budget);
    server.handler.answer = RecordingHandler::Answer::never;
    Client client;
    const StreamId id = client.request(request_headers(), std::string(c.sent, 'r'), false);
    exchange(client, server);
    const std::size_t received = server.handler.calls.at(id).data.size();
    // The count is exact to the byte, not to the frame: 100000 lies between 6 and 7 frames of
    // 16384. The handler may have received up to a window more than that, 165535 bytes at most in
    // the second row.
    EXPECT_EQ(budget->held(), c.limit);
    EXPECT_LE(received, budget->held() + WINDOW);
    if (c.sent == c.limit) {
      EXPECT_EQ(received, c.sent);
    }
  }
}

TEST(RequestBudget, AnAnswerGivesTheBytesBackAndTheRestFlows) {
  auto budget = std::make_shared<ReceiveBudget>(100000, 1000000);
  Server server({}, budget);
  server.handler.answer = RecordingHandler::Answer::never;
  Client client;
  const StreamId first = client.request(request_headers(), std::string(200000, 'a'), false);
  exchange(client, server);
  EXPECT_GT(budget->held(), 80000u);
  // The first stream's unacknowledged bytes fill the connection's window:
  // the second stream gets nothing through until the first is answered
  // (here, refused when the second's headers arrive).
  server.handler.on_headers = [first](Responder& responder, StreamId id) {
    // The hook is set once the first request is in, so it runs for the second's headers. HEADERS
    // are not subject to flow control and get through while DATA is blocked; answering the first
    // stream from inside the second's callback is what lets the second's body flow.
    if (id != first) responder.respond_without_body(first, {{":status", "200"}, {"grpc-status", "3"}});
  };
  const StreamId second = client.request(request_headers(), std::string(50000, 'b'), true);
  exchange(client, server);
  EXPECT_EQ(client.responses.at(first).reset, NGHTTP2_NO_ERROR);
  EXPECT_EQ(server.handler.calls.at(second).data.size(), 50000u);
  EXPECT_TRUE(server.handler.calls.at(second).ended);
  // The first stream's bytes are back, while the second, ended but not answered, still holds its
  // 50000. The share of 100000 would not have had room for both.
  EXPECT_EQ(budget->held(), 50000u);
}

TEST(RequestBudget, ASoleHolderWaitsItsTurnForTheTotalAndGetsIt) {
  // One connection can fill its share of 100000, which leaves 50000 of the total for the other two
  // to compete for.
  auto budget = std::make_shared<ReceiveBudget>(100000, 150000);
  Server first({}, budget), second({}, budget), third({}, budget);
  for (Server* s : {&first, &second, &third}) s->handler.answer = RecordingHandler::Answer::never;
  Client a, b, c;
  a.request(request_headers(), std::string(100000, 'a'), false);
  exchange(a, first);
  EXPECT_EQ(budget->held(), 100000u);
  // The second connection's only stream gets what is left, then queues.
  const StreamId ib = b.request(request_headers(), std::string(100000, 'b'), false);
  exchange(b, second);
  EXPECT_GT(budget->held(), 100000u);
  EXPECT_LE(budget->held(), 150000u);
  EXPECT_EQ(budget->waiting(), 1u);
  // A third comes later and waits behind it, holding nothing.
  const std::size_t before_third = budget->held();
  const StreamId ic = c.request(request_headers(), std::string(100000, 'c'), false);
  exchange(c, third);
  EXPECT_EQ(budget->held(), before_third);
  EXPECT_EQ(budget->waiting(), 2u);

  // The first connection's stream is cancelled: the second is woken, and
  // the third, asking first, gets nothing: it is not its turn.
  EXPECT_EQ(first.session->cancel_stalled_requests(steady_clock::now() + 1h, 1min), 100000u);
  const std::size_t second_held = budget->held();
  // The cancellation hands nothing to those waiting: the head of the line is told through the
  // callback that counts `budget_turns`, and has to ask for the space itself with
  // retry_acknowledgements().
  EXPECT_EQ(second_held, before_third - 100000);
  EXPECT_EQ(second.budget_turns, 1);
  EXPECT_EQ(third.budget_turns, 0);
  third.session->retry_acknowledgements();
  EXPECT_EQ(budget->held(), second_held);
  second.session->retry_acknowledgements();
  // The retry acknowledges bytes that had already arrived; the exchange then takes the
  // WINDOW_UPDATEs to the client, which can send more.
  exchange(b, second);
  EXPECT_GT(budget->held(), second_held);
  // Then the turn goes round to the third; the total holds throughout.
  EXPECT_GE(third.budget_turns, 1);
  const std::size_t before_turn = budget->held();
  third.session->retry_acknowledgements();
  exchange(c, third);
  EXPECT_GT(budget->held(), before_turn);
  EXPECT_LE(budget->held(), 150000u);
  EXPECT_GT(third.handler.calls.at(ic).data.size(), 0u);
  EXPECT_LE(second.handler.calls.at(ib).data.size() + third.handler.calls.at(ic).data.size(),
            150000u + 2 * 65535u);
}

TEST(RequestBudget, AClosedSessionGivesEverythingBackAndLeavesTheLine) {
  // Share and total are equal, so the first connection takes everything and the second waits
  // without holding a byte.
  auto budget = std::make_shared<ReceiveBudget>(100000, 100000);
  {
    // The inner scope destroys the sessions before the budget is looked at again. One goes while
    // it holds bytes, the other while it stands in line, and neither may leave a trace.
    Server first({}, budget), second({}, budget);
    first.handler.answer = second.handler.answer = RecordingHandler::Answer::never;
    Client a, b;
    a.request(request_headers(), std::string(100000, 'a'), false);
    exchange(a, first);
    b.request(request_headers(), std::string(100000, 'b'), false);
    exchange(b, second);
    EXPECT_EQ(budget->held(), 100000u);
    EXPECT_EQ(budget->waiting(), 1u);
  }
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// The stall limit: requests that stop bringing bytes, and responses whose
// peer keeps its window shut, are reset after it; nothing else is.
TEST(StallLimit, OnlyWhatStalledPastTheLimitIsCancelled) {
  struct Case {
    const char* name;
    RecordingHandler::Answer answer;
    bool end_request;
    std::uint32_t client_window;  // the client's initial window for responses
    std::chrono::minutes later;   // how long after now the check looks
    bool cancelled;
  };
  // In the third and fourth rows the delay is on the server's side, an answer or a chunk not ready
  // yet, so the stream stays. In the last two a window of 0 lets no DATA leave, so the delay is
  // the client's and the stream is reset.
  const std::vector<Case> cases{
      {"a request stalled past the limit", RecordingHandler::Answer::never, false, 65535, 2min, true},
      {"a request stalled within the limit", RecordingHandler::Answer::never, false, 65535, 0min, false},
      {"a request that has ended, waiting for its answer", RecordingHandler::Answer::never, true, 65535, 2min, false},
      {"a response waiting for its next chunk, window open", RecordingHandler::Answer::pending, true, 65535, 2min,
       false},
      {"a response the peer's window keeps shut", RecordingHandler::Answer::at_end, true, 0, 2min, true},
      {"an answer in full the peer's window keeps shut", RecordingHandler::Answer::in_full, true, 0, 2min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReceiveBudget>(1000000, 1000000);
    Server server({}, budget);
    server.handler.answer = c.answer;
    Client client({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, c.client_window}});
    const StreamId id = client.request(request_headers(), "some bytes", c.end_request);
    exchange(client, server);
    // Taken after the exchange, so the last bytes came before it. Two looks at chosen times
    // replace real waiting: 2min is past the limit of 1min, while 0min looks twice at the same
    // instant.
    const auto now = steady_clock::now();
    // A shut window counts from the first look that finds it shut.
    server.session->cancel_stalled_requests(now, 1min);
    server.session->cancel_stalled_requests(now + c.later, 1min);
    exchange(client, server);
    // Compared as booleans, so a row that expects no cancellation also accepts an empty `reset`.
    // In those rows the stream is still open, which is why idle() has to agree with `cancelled` as
    // well.
    EXPECT_EQ(client.responses.at(id).reset == NGHTTP2_CANCEL, c.cancelled);
    EXPECT_EQ(server.session->idle(), c.cancelled);
    if (c.cancelled) {
      EXPECT_EQ(budget->held(), 0u);
    }
  }
}

TEST(Goodbye, GoawayThenTheSessionFinishesOnceItsStreamsHave) {
  Server server;
  server.handler.answer = RecordingHandler::Answer::never;
  Client client;
  const StreamId id = client.request(request_headers(), "partial", false);
  exchange(client, server);
  server.session->say_goodbye();
  exchange(client, server);
  EXPECT_EQ(client.goaway, NGHTTP2_NO_ERROR);
  // The id tells the client how far its requests were taken up: one on a higher stream could be
  // sent again on another connection.
  EXPECT_EQ(client.goaway_last_stream, id);
  EXPECT_FALSE(server.session->finished());  // the open stream may still finish
  // The handler does not answer, so this reset is what ends the last stream, and with it the
  // session.
  client.reset(id, NGHTTP2_CANCEL);
  exchange(client, server);
  EXPECT_TRUE(server.session->finished());
}

TEST(Goodbye, AnIdleSessionFinishesOnceGoawayIsOut) {
  Server server;
  Client client;
  // Gets the preface and both sides' SETTINGS out of the way, so that GOAWAY is all that is left
  // to send.
  exchange(client, server);
  EXPECT_TRUE(server.session->idle());
  server.session->say_goodbye();
  exchange(client, server);
  EXPECT_EQ(client.goaway, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server.session->finished());
}

}  // namespace
}  // namespace orvex::http2::testing
