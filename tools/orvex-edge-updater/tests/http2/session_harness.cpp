/*
 * Byte-level helpers, and the two ends of an HTTP/2 connection held in memory. A test either
 * builds frames by hand and passes them to Server::feed(), or queues work on Client, which runs
 * nghttp2's client session, and lets exchange() carry bytes both ways until both sides are quiet.
 * What reaches the server is recorded per stream in RecordingHandler; what comes back lands in
 * Client's `responses`, filled by its callbacks. Client's calls merely queue frames and nothing
 * moves until take(), so the order is: queue, exchange, then look.
 */
#include "session_harness.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvex::http2::testing {
namespace {

std::string_view text(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// nghttp2's struct wants mutable pointers, hence the casts. The result points into `header`, which
// has to outlive the call it is passed to.
nghttp2_nv name_value(const Header& header, std::uint8_t flags) {
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(header.name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(header.value.data())), header.name.size(),
          header.value.size(), flags};
}

}  // namespace

std::string be32(std::uint32_t value) {
  std::string out(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xffu);
  return out;
}

std::uint32_t u32(std::string_view payload, std::size_t offset) {
  std::uint32_t value = 0;
  // at() throws when the payload ends before offset + 4, so a short frame fails the test instead
  // of giving a wrong number. The cast keeps bytes from 0x80 up from being sign-extended.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(payload.at(offset + i));
  return value;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xffu));
  out.push_back(static_cast<char>((length >> 8) & 0xffu));
  out.push_back(static_cast<char>(length & 0xffu));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out += be32(static_cast<std::uint32_t>(stream) & 0x7fffffffu);
  out.append(payload);
  return out;
}

std::vector<Frame> parse_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const std::size_t length = (std::size_t{static_cast<unsigned char>(bytes[0])} << 16) |
                               (std::size_t{static_cast<unsigned char>(bytes[1])} << 8) |
                               static_cast<unsigned char>(bytes[2]);
    // A frame cut off at the end is dropped, not kept for the next call, so callers have to pass
    // output that ends on a frame boundary.
    if (bytes.size() < 9 + length) break;
    Frame f;
    f.type = static_cast<std::uint8_t>(bytes[3]);
    f.flags = static_cast<std::uint8_t>(bytes[4]);
    f.stream = static_cast<std::int32_t>(u32(bytes, 5) & 0x7fffffffu);
    f.payload = std::string(bytes.substr(9, length));
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

std::string hpack(const Headers& headers) {
  nghttp2_hd_deflater* deflater = nullptr;
  if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) throw std::runtime_error("no deflater");
  std::vector<nghttp2_nv> nva;
  for (const auto& header : headers) nva.push_back(name_value(header, NGHTTP2_NV_FLAG_NO_INDEX));
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(),
                                       nva.size());
  nghttp2_hd_deflate_del(deflater);
  if (n < 0) throw std::runtime_error("deflate failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Headers request_headers(std::string_view path, const Headers& extra) {
  Headers headers{{":method", "POST"},
                  {":scheme", "http"},
                  {":path", std::string(path)},
                  {":authority", "localhost"},
                  {"content-type", "application/grpc"},
                  {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

std::string header_frames(std::int32_t stream, std::string_view block, bool end_stream) {
  std::string out;
  bool first = true;
  // The body runs at least once, so an empty block still gives a HEADERS frame with END_HEADERS. A
  // block of 40000 bytes gives HEADERS with 16384, CONTINUATION with 16384 and CONTINUATION with
  // 7232, with END_HEADERS on the last alone.
  do {
    const std::string_view piece = block.substr(0, MAX_FRAME);
    block.remove_prefix(piece.size());
    const auto flags = static_cast<std::uint8_t>((block.empty() ? NGHTTP2_FLAG_END_HEADERS : 0) |
                                                 (first && end_stream ? NGHTTP2_FLAG_END_STREAM : 0));
    out += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

std::string request(std::int32_t stream, const Headers& extra, bool end_stream) {
  return header_frames(stream, hpack(request_headers("/svc/Call", extra)), end_stream);
}

std::string client_preface() { return std::string(PREFACE) + frame(NGHTTP2_SETTINGS, 0, 0, ""); }

// Pending comes at most once, ahead of the first chunk: the flag is cleared on the way out, so the
// call after a resume finds data. Past the last chunk, further calls give End with the trailers
// again.
ResponseBody::Chunk ScriptedBody::next() {
  if (waiting_) {
    waiting_ = false;
    return Pending{};
  }
  if (next_ < chunks_.size()) return chunks_[next_++];
  return End{trailers_};
}

void RecordingHandler::on_request_headers(Responder& responder, StreamId stream, RequestHeaders headers) {
  for (const auto& [name, value] : headers) calls[stream].headers.push_back({std::string(name), std::string(value)});
  ++open;
  // The answer mode still applies after the hook, so a hook that answers the stream itself needs a
  // mode that does not, such as `never`.
  if (on_headers) on_headers(responder, stream);
  if (answer == Answer::at_headers) respond(responder, stream, false);
}

void RecordingHandler::on_request_data(Responder&, StreamId stream, std::string_view bytes) {
  calls[stream].data.append(bytes);
}

void RecordingHandler::on_request_end(Responder& responder, StreamId stream) {
  calls[stream].ended = true;
  if (answer == Answer::at_end) respond(responder, stream, false);
  if (answer == Answer::pending) respond(responder, stream, true);
  if (answer == Answer::in_full) {
    std::string joined;
    for (const auto& chunk : body) joined += chunk;
    responder.respond_in_full(stream, {{":status", "200"}, {"content-type", "application/grpc"}}, std::move(joined),
                              std::make_shared<const Headers>(trailers));
  }
}

void RecordingHandler::on_stream_close(StreamId stream) {
  // find() rather than [], so a close for a stream without a record adds none. The check of
  // `closed` keeps one stream from being taken off `open` twice.
  const auto it = calls.find(stream);
  if (it == calls.end()) return;
  if (!it->second.closed) --open;
  it->second.closed = true;
}

// Body and trailers are copied into a ScriptedBody per answer, so streams do not share a read
// position and a test may change them between requests.
void RecordingHandler::respond(Responder& responder, StreamId stream, bool wait_first) {
  responder.respond(stream, {{":status", "200"}, {"content-type", "application/grpc"}},
                    std::make_unique<ScriptedBody>(body, trailers, wait_first));
}

Server::Server(const ServerLimits& limits, std::shared_ptr<ReceiveBudget> budget) {
  // The last callback captures `this`, so a Server has to stay at its address. The function made
  // per stream does nothing: a waiting body moves on when the test calls resume().
  session = Session::create(
      handler, [](StreamId) { return std::function<void()>([] {}); }, std::move(budget), limits,
      [this] { ++budget_turns; });
  if (!session || !session->start()) throw std::runtime_error("no session");
}

// `piece` has to be at least 1, or the loop makes no progress. With the default, 40000 bytes go in
// as 16384, 16384 and 7232. `alive` lasts between calls, so after a refusal later calls return
// false without touching the session.
bool Server::feed(std::string_view bytes, std::size_t piece) {
  while (alive && !bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    alive = session->receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return alive;
}

std::string Server::take() {
  std::string out;
  // What was written to `out` is returned even when the session reports its end, so the frames in
  // it can still be read.
  if (!session->take_output(out, SIZE_MAX)) alive = false;
  return out;
}

struct Client::Callbacks {
  static Client& self(void* user_data) { return *static_cast<Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& response = self(user_data).responses[frame->hd.stream_id];
    Header header{std::string(text(name, namelen)), std::string(text(value, valuelen))};
    // An answer's first header block has this category; a later one on the same stream does not
    // and is taken as trailers.
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      response.headers.push_back(std::move(header));
    } else {
      response.trailers.push_back(std::move(header));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
    self(user_data).responses[stream].data.append(text(data, len));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Client& client = self(user_data);
    // Filled by frames from the server alone: a stream the client resets itself ends up closed
    // with `reset` still empty.
    if (frame->hd.type == NGHTTP2_RST_STREAM) client.responses[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      client.goaway = frame->goaway.error_code;
      client.goaway_last_stream = frame->goaway.last_stream_id;
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user_data) {
    self(user_data).responses[stream].closed = true;
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& out = self(user_data).outgoing_[stream];
    if (out.bytes.empty()) {
      // More may come later: nghttp2 sets the stream aside and does not ask again until
      // nghttp2_session_resume_data(), which send() calls.
      if (!out.end) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t n = std::min(length, out.bytes.size());
    std::memcpy(buffer, out.bytes.data(), n);
    out.bytes.erase(0, n);
    // The end travels with the last bytes, not in an empty DATA frame of its own: 20000 bytes with
    // room for 16384 go as 16384, then 3616 with EOF.
    if (out.bytes.empty() && out.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Client::Client(std::vector<nghttp2_settings_entry> settings, bool manual_window) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  if (manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
  // The session copies callbacks and options, so both are freed right after. `this` goes in as
  // user_data, which is why a Client must not be copied.
  nghttp2_session_client_new2(&raw, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Client::~Client() { nghttp2_session_del(raw); }

StreamId Client::request(const Headers& headers, std::optional<std::string> body, bool end) {
  std::vector<nghttp2_nv> nva;
  for (const auto& header : headers) nva.push_back(name_value(header, NGHTTP2_NV_FLAG_NONE));
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_body;
  // Without a body and with `end` there is no provider, and HEADERS itself carries END_STREAM. A
  // body, even an empty one, is ended by DATA instead; no body and no `end` leaves the stream open
  // for send() or trailers.
  const StreamId id =
      nghttp2_submit_request(raw, nullptr, nva.data(), nva.size(), body || !end ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("request refused by the client session");
  // Still in time after the submit, since the body is not read until take(). The empty response
  // below lets tests use at(id) before anything has come back.
  outgoing_[id] = {body.value_or(""), end};
  responses[id];
  return id;
}

void Client::send(StreamId stream, std::string bytes, bool end) {
  auto& out = outgoing_[stream];
  out.bytes += bytes;
  out.end = end;
  // Wakes a stream that read_body() deferred; without it the new bytes would stay in `outgoing_`.
  nghttp2_session_resume_data(raw, stream);
}

void Client::acknowledge(StreamId stream, std::size_t bytes) { nghttp2_session_consume(raw, stream, bytes); }

void Client::reset(StreamId stream, std::uint32_t code) {
  nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream, code);
}

std::string Client::take() {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(raw, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

void Client::feed(std::string_view bytes) {
  if (nghttp2_session_mem_recv(raw, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0) {
    throw std::runtime_error("the client session refused the server's bytes");
  }
}

void exchange(Client& client, Server& server) {
  // One quiet side is not enough to stop, as it may still have to answer what the other just sent.
  // A server no longer alive counts as quiet. The cap turns an endless back-and-forth into a
  // failure.
  for (int round = 0; round < 1000; ++round) {
    const std::string to_server = client.take();
    if (!to_server.empty()) server.feed(to_server);
    const std::string to_client = server.alive ? server.take() : std::string();
    if (!to_client.empty()) client.feed(to_client);
    if (to_server.empty() && to_client.empty()) return;
  }
  throw std::runtime_error("the exchange does not come to rest");
}

}  // namespace orvex::http2::testing
