#include "http2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <vector>

namespace orvex::http2 {
namespace {

// Streams a client may have open at once; further ones are refused by the
// HTTP/2 layer, which keeps the per-connection state bounded.
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::vector<nghttp2_nv> name_values(const Headers& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

// nghttp2 is C code: no exception may pass through its callbacks.
template <class Body>
int guarded(Body body) {
  try {
    body();
    return 0;
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

}  // namespace

// One request stream as the transport sees it.
struct Session::Stream {
  Headers request_headers;
  bool request_ended = false;  // the peer sent END_STREAM
  bool answered = false;       // a response is on its way: request bytes are no longer kept
  std::size_t held = 0;        // acknowledged request bytes the handler may still keep
  std::size_t owed = 0;        // request bytes received but not yet acknowledged
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::unique_ptr<ResponseBody> body_source;
  std::string body;  // bytes of the current chunk not yet handed over
  std::size_t body_offset = 0;
};

struct Session::Callbacks {
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (!is_request_headers(frame)) return 0;
    return guarded([&] { self(user_data).streams_[frame->hd.stream_id] = std::make_unique<Stream>(); });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (!is_request_headers(frame)) return 0;
    Stream* stream = self(user_data).find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    return guarded([&] {
      stream->request_headers.push_back({std::string(as_text(name, namelen)), std::string(as_text(value, valuelen))});
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& session = self(user_data);
    Stream* stream = session.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    return guarded([&] {
      const StreamId id = frame->hd.stream_id;
      if (is_request_headers(frame)) {
        const Headers headers = std::move(stream->request_headers);
        session.handler_.on_request_headers(session, id, headers);
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        // The handler may have ended the stream already; look again.
        if (Stream* still = session.find(id)) still->request_ended = true;
        session.handler_.on_request_end(session, id);
      }
    });
  }

  static int on_data_chunk_recv(nghttp2_session* raw, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    Session& session = self(user_data);
    if (session.find(stream_id) == nullptr) {
      if (session.budget_) nghttp2_session_consume(raw, stream_id, len);
      return 0;
    }
    return guarded([&] {
      session.handler_.on_request_data(session, stream_id, as_text(data, len));
      if (Stream* stream = session.find(stream_id)) session.on_request_bytes(stream_id, *stream, len);
    });
  }

  // A response that ended while the peer was still sending: tell it to
  // stop, as the rest of its body will not be read.
  static int on_frame_send(nghttp2_session* raw, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    const Stream* stream = self(user_data).find(frame->hd.stream_id);
    if (stream != nullptr && !stream->request_ended) {
      nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* raw, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Session& session = self(user_data);
    return guarded([&] {
      const auto it = session.streams_.find(stream_id);
      if (it == session.streams_.end()) return;
      // What the stream still owes goes back to the connection's window.
      if (session.budget_ && it->second->owed > 0) nghttp2_session_consume_connection(raw, it->second->owed);
      it->second->owed = 0;
      session.release(stream_id, *it->second);
      session.streams_.erase(it);
      session.handler_.on_stream_close(stream_id);
      session.retry_acknowledgements();
    });
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    try {
      return self(user_data).fill_body(stream_id, buffer, length, flags);
    } catch (const std::exception&) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
};

Session::Session(StreamHandler& handler, ResumerFactory resumers, std::shared_ptr<ReceiveBudget> budget)
    : handler_(handler), resumers_(std::move(resumers)), budget_(std::move(budget)) {}

Session::~Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (budget_) budget_->give_back(held_);
}

std::unique_ptr<Session> Session::create(StreamHandler& handler, ResumerFactory resumers,
                                         std::shared_ptr<ReceiveBudget> budget) {
  std::unique_ptr<Session> session(new Session(handler, std::move(resumers), std::move(budget)));
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return nullptr;
  }
  // With a budget, request data is acknowledged only as far as it fits.
  if (session->budget_) nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&session->session_, callbacks, session.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nullptr;
  return session;
}

bool Session::start() {
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

bool Session::receive(const std::uint8_t* data, std::size_t size) {
  return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

bool Session::take_output(std::string& out, std::size_t batch) {
  while (out.size() < batch) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Session::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

std::size_t Session::queued_frames() const { return nghttp2_session_get_outbound_queue_size(session_); }

void Session::resume(StreamId stream) { nghttp2_session_resume_data(session_, stream); }

Session::Stream* Session::find(StreamId stream) {
  const auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Session::on_request_bytes(StreamId id, Stream& stream, std::size_t bytes) {
  stream.last_activity = std::chrono::steady_clock::now();
  if (!budget_) return;
  if (stream.answered) {
    // Nobody keeps these bytes: acknowledge them at once.
    nghttp2_session_consume(session_, id, bytes);
    return;
  }
  stream.owed += bytes;
  acknowledge(id, stream);
}

void Session::acknowledge(StreamId id, Stream& stream) {
  if (stream.owed == 0) return;
  const bool sole_holder = held_ == stream.held;
  if (!budget_->try_take(held_, stream.owed, sole_holder)) {
    held_back_ = true;  // the peer waits for its window
    return;
  }
  nghttp2_session_consume(session_, id, stream.owed);
  held_ += stream.owed;
  stream.held += stream.owed;
  stream.owed = 0;
}

// The stream's request bytes are no longer kept: answered or gone.
void Session::release(StreamId id, Stream& stream) {
  stream.answered = true;
  if (!budget_) return;
  if (stream.owed > 0) {
    nghttp2_session_consume(session_, id, stream.owed);
    stream.owed = 0;
  }
  budget_->give_back(stream.held);
  held_ -= stream.held;
  stream.held = 0;
}

void Session::retry_acknowledgements() {
  if (!budget_ || !held_back_) return;
  held_back_ = false;
  for (auto& [id, stream] : streams_) {
    if (!stream->answered) acknowledge(id, *stream);
  }
}

void Session::cancel_stalled_requests(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration limit) {
  for (auto& [id, stream] : streams_) {
    if (stream->answered || stream->request_ended || now - stream->last_activity < limit) continue;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    release(id, *stream);
  }
}

void Session::respond_without_body(StreamId stream, const Headers& headers) {
  if (Stream* state = find(stream)) {
    release(stream, *state);
    retry_acknowledgements();
  }
  const auto nva = name_values(headers);
  nghttp2_submit_response(session_, stream, nva.data(), nva.size(), nullptr);
}

void Session::respond(StreamId stream, const Headers& headers, std::unique_ptr<ResponseBody> body) {
  Stream* state = find(stream);
  if (state == nullptr) return;
  release(stream, *state);
  retry_acknowledgements();
  state->body_source = std::move(body);
  const auto nva = name_values(headers);
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_body;
  if (nghttp2_submit_response(session_, stream, nva.data(), nva.size(), &provider) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
  }
}

std::function<void()> Session::resumer(StreamId stream) { return resumers_(stream); }

// The response body as the peer's window allows: the current chunk first,
// then the next one; at the end, the trailers.
ssize_t Session::fill_body(StreamId id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  Stream* stream = find(id);
  if (stream == nullptr || !stream->body_source) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  while (stream->body_offset == stream->body.size()) {
    stream->body.clear();
    stream->body_offset = 0;
    auto chunk = stream->body_source->next();
    if (std::holds_alternative<ResponseBody::Pending>(chunk)) return NGHTTP2_ERR_DEFERRED;
    if (auto* end = std::get_if<ResponseBody::End>(&chunk)) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const auto trailers = name_values(end->trailers);
      if (nghttp2_submit_trailer(session_, id, trailers.data(), trailers.size()) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    stream->body = std::move(std::get<std::string>(chunk));
  }
  const std::size_t n = std::min(length, stream->body.size() - stream->body_offset);
  std::memcpy(buffer, stream->body.data() + stream->body_offset, n);
  stream->body_offset += n;
  return static_cast<ssize_t>(n);
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

}  // namespace orvex::http2
