#include "http2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "http2/abuse_policy.hpp"
#include "http2/block_pool_nghttp2.hpp"

namespace orvex::http2 {
namespace {

// HTTP/2 counts each header field as its name, its value and 32 bytes.
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;
// HTTP/2's own default for the HPACK table: announced only when different.
constexpr std::uint32_t DEFAULT_HEADER_TABLE_SIZE = 4096;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A header list as the HTTP/2 library takes it, pointing into `headers`.
// Answers and trailers are short lists: they fit on the stack, so a call
// allocates nothing for them.
class NameValues {
 public:
  explicit NameValues(const Headers& headers) : size_(headers.size()) {
    nghttp2_nv* out = on_stack_.data();
    if (size_ > on_stack_.size()) {
      on_heap_.resize(size_);
      out = on_heap_.data();
    }
    for (const auto& [name, value] : headers) {
      *out++ = {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                value.size(), NGHTTP2_NV_FLAG_NONE};
    }
  }
  NameValues(const NameValues&) = delete;
  NameValues& operator=(const NameValues&) = delete;

  [[nodiscard]] const nghttp2_nv* data() const { return size_ > on_stack_.size() ? on_heap_.data() : on_stack_.data(); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::array<nghttp2_nv, 8> on_stack_{};
  std::vector<nghttp2_nv> on_heap_;
};

// Header block buffers larger than this after a request are given back,
// so an idle connection does not keep a large block's memory.
constexpr std::size_t KEPT_HEADER_BYTES = 4096;

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

bool window_shut(nghttp2_session* session, StreamId stream) {
  return nghttp2_session_get_remote_window_size(session) <= 0 ||
         nghttp2_session_get_stream_remote_window_size(session, stream) <= 0;
}

// Free blocks a connection keeps for its next calls: enough for a burst of
// calls in flight; the rest goes back to the process at once.
constexpr std::size_t POOL_CACHE_LIMIT = 64 * 1024;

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

struct Session::Callbacks {
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& session = self(user_data);
    session.header_block_size_ = 0;
    session.clear_header_block();
    session.header_stream_id_ = frame->hd.stream_id;
    session.header_stream_ = nullptr;
    if (!is_request_headers(frame)) {
      session.header_stream_ = session.find(frame->hd.stream_id);
      return 0;
    }
    return guarded([&] {
      Stream& stream = session.streams_.insert_or_assign(frame->hd.stream_id, Stream{}).first->second;
      stream.last_activity = session.arrival_;
      session.header_stream_ = &stream;
    });
  }

  // Every header block (request headers and trailers) is held to the
  // announced list size as it arrives: past it the stream is reset and
  // nothing more of the block is kept; far past it, the connection ends.
  static int on_header(nghttp2_session* raw, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    Session& session = self(user_data);
    if (session.ended_for_abuse_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t before = session.header_block_size_;
    session.header_block_size_ += namelen + valuelen + HEADER_FIELD_OVERHEAD;
    Stream* stream = session.header_stream_;
    switch (AbusePolicy::judge_header_field(before, session.header_block_size_, session.max_header_list_size_)) {
      case AbusePolicy::HeaderField::end_connection:
        session.end_for_abuse();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      case AbusePolicy::HeaderField::reset_stream:
        nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
        session.clear_header_block();
        if (stream != nullptr) {
          stream->refused = true;
          session.release(frame->hd.stream_id, *stream);
        }
        return 0;
      case AbusePolicy::HeaderField::drop:
        return 0;
      case AbusePolicy::HeaderField::keep:
        break;
    }
    if (!is_request_headers(frame) || stream == nullptr) return 0;
    return guarded([&] {
      session.header_fields_.push_back({session.header_bytes_.size(), namelen, valuelen});
      session.header_bytes_.append(as_text(name, namelen)).append(as_text(value, valuelen));
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& session = self(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      session.preface_received_ = true;
    }
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length == frame->data.padlen &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
        !session.abuse_.allow_empty_frame(std::chrono::steady_clock::now())) {
      session.end_for_abuse();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = session.find(frame->hd.stream_id);
    if (stream == nullptr || stream->refused) return 0;
    return guarded([&] {
      const StreamId id = frame->hd.stream_id;
      if (is_request_headers(frame)) session.handler_.on_request_headers(session, id, session.header_block());
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        // The handler may have ended the stream already; look again.
        if (Stream* still = session.find(id)) still->request_ended = true;
        session.handler_.on_request_end(session, id);
      }
    });
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    Session& session = self(user_data);
    const Stream* known = session.find(stream_id);
    if (known == nullptr || known->refused) {
      session.budget_.discard(stream_id, len);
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

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Session& session = self(user_data);
    return guarded([&] {
      const auto it = session.streams_.find(stream_id);
      if (it == session.streams_.end()) return;
      if (stream_id == session.header_stream_id_) session.header_stream_ = nullptr;
      // What the stream still owes goes back to the connection's window.
      it->second.answered = true;
      session.budget_.release_closed(stream_id, it->second.share);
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

Session::Session(StreamHandler& handler, ResumerFactory resumers, std::shared_ptr<ReceiveBudget> budget,
                 const ServerLimits& limits, std::function<void()> budget_turn)
    : handler_(handler),
      resumers_(std::move(resumers)),
      budget_(std::move(budget), *this, std::move(budget_turn)),
      max_concurrent_streams_(limits.max_concurrent_streams),
      max_header_list_size_(limits.max_header_list_size),
      header_table_size_(limits.header_table_size),
      pool_(POOL_CACHE_LIMIT) {}

Session::~Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

std::unique_ptr<Session> Session::create(StreamHandler& handler, ResumerFactory resumers,
                                         std::shared_ptr<ReceiveBudget> budget, const ServerLimits& limits,
                                         std::function<void()> budget_turn) {
  std::unique_ptr<Session> session(
      new Session(handler, std::move(resumers), std::move(budget), limits, std::move(budget_turn)));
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
  if (session->budget_.limited()) nghttp2_option_set_no_auto_window_update(option, 1);
  // Our encoder's HPACK table stays within the bound whatever the peer
  // announces.
  nghttp2_option_set_max_deflate_dynamic_table_size(option, limits.header_table_size);
  // Closed streams stay with the library (no_closed_streams unset): only
  // so can it tell a frame on a stream the peer ended or reset, a
  // connection error STREAM_CLOSED, from one on a stream it never saw. It
  // keeps no more of them than streams may be open at once, the oldest
  // going first, so a flood of short streams holds a few hundred bytes
  // each for at most that many.
  AbusePolicy::limit_library(option);
  nghttp2_mem memory = nghttp2_memory(session->pool_);
  const int rv = nghttp2_session_server_new3(&session->session_, callbacks, session.get(), option, &memory);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nullptr;
  return session;
}

bool Session::start() {
  std::vector<nghttp2_settings_entry> settings{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams_},
                                              {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size_}};
  // The peer's encoder may use no more than this for its HPACK table; the
  // library refuses a header block that asks for more.
  if (header_table_size_ != DEFAULT_HEADER_TABLE_SIZE) {
    settings.push_back({NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, header_table_size_});
  }
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

void Session::say_goodbye() {
  if (going_away_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

// The peer broke a limit that protects the whole connection: GOAWAY
// (ENHANCE_YOUR_CALM), nothing more is read, and the connection ends once
// the frame is out.
void Session::end_for_abuse() {
  if (ended_for_abuse_) return;
  ended_for_abuse_ = true;
  going_away_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

RequestHeaders Session::header_block() {
  header_views_.clear();
  const std::string_view bytes = header_bytes_;
  for (const auto& field : header_fields_) {
    header_views_.push_back(
        {bytes.substr(field.offset, field.name_size), bytes.substr(field.offset + field.name_size, field.value_size)});
  }
  return header_views_;
}

void Session::clear_header_block() {
  header_bytes_.clear();
  header_fields_.clear();
  if (header_bytes_.capacity() > KEPT_HEADER_BYTES) {
    std::string().swap(header_bytes_);
    std::vector<FieldPlace>().swap(header_fields_);
    std::vector<HeaderView>().swap(header_views_);
  }
}

bool Session::receive(const std::uint8_t* data, std::size_t size) {
  arrival_ = std::chrono::steady_clock::now();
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
  return it == streams_.end() ? nullptr : &it->second;
}

void Session::on_request_bytes(StreamId id, Stream& stream, std::size_t bytes) {
  stream.last_activity = arrival_;
  if (stream.answered) {
    budget_.discard(id, bytes);  // nobody keeps these bytes
  } else {
    budget_.receive(id, stream.share, bytes);
  }
}

void Session::acknowledge(StreamId stream, std::size_t bytes) { nghttp2_session_consume(session_, stream, bytes); }

void Session::acknowledge_closed(std::size_t bytes) { nghttp2_session_consume_connection(session_, bytes); }

// The stream's request bytes are no longer kept: answered or gone.
std::size_t Session::release(StreamId id, Stream& stream) {
  stream.answered = true;
  return budget_.release(id, stream.share);
}

void Session::retry_acknowledgements() {
  budget_.retry([this](auto acknowledge_owed) {
    for (auto& [id, stream] : streams_) {
      if (!stream.answered) acknowledge_owed(id, stream.share);
    }
  });
}

std::size_t Session::cancel_stalled_requests(std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration limit) {
  std::size_t released = 0;
  for (auto& [id, stream] : streams_) {
    if (!stream.answered) {
      if (stream.request_ended || now - stream.last_activity < limit) continue;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      released += release(id, stream);
      continue;
    }
    // A response with more to send that the peer's window keeps shut.
    if (!stream.has_body() || stream.body_done || stream.refused || !window_shut(session_, id)) {
      stream.window_shut_since.reset();
      continue;
    }
    if (!stream.window_shut_since) stream.window_shut_since = now;
    if (now - *stream.window_shut_since < limit) continue;
    stream.window_shut_since.reset();
    stream.body_done = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  if (released > 0) retry_acknowledgements();
  return released;
}

void Session::respond_without_body(StreamId stream, const Headers& headers) {
  if (Stream* state = find(stream)) {
    release(stream, *state);
    retry_acknowledgements();
  }
  const NameValues nva(headers);
  nghttp2_submit_response(session_, stream, nva.data(), nva.size(), nullptr);
}

Session::Stream* Session::begin_answer(StreamId stream) {
  Stream* state = find(stream);
  if (state == nullptr) return nullptr;
  release(stream, *state);
  retry_acknowledgements();
  return state;
}

void Session::respond(StreamId stream, const Headers& headers, std::unique_ptr<ResponseBody> body) {
  Stream* state = begin_answer(stream);
  if (state == nullptr) return;
  state->body_source = std::move(body);
  submit_response_with_body(stream, headers);
}

void Session::respond_in_full(StreamId stream, const Headers& headers, std::string body,
                              std::shared_ptr<const Headers> trailers) {
  static const auto NO_TRAILERS = std::make_shared<const Headers>();
  Stream* state = begin_answer(stream);
  if (state == nullptr) return;
  state->body = std::move(body);
  state->body_offset = 0;
  state->trailers = trailers ? std::move(trailers) : NO_TRAILERS;
  submit_response_with_body(stream, headers);
}

void Session::submit_response_with_body(StreamId stream, const Headers& headers) {
  const NameValues nva(headers);
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_body;
  if (nghttp2_submit_response(session_, stream, nva.data(), nva.size(), &provider) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
  }
}

std::function<void()> Session::resumer(StreamId stream) { return resumers_(stream); }

ssize_t Session::end_body(StreamId id, Stream& stream, const Headers& trailers, std::uint32_t* flags) {
  stream.body_done = true;
  *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  const NameValues fields(trailers);
  if (nghttp2_submit_trailer(session_, id, fields.data(), fields.size()) != 0) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

// The response body as the peer's window allows: the current chunk first,
// then the next one; at the end, the trailers.
ssize_t Session::fill_body(StreamId id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  Stream* stream = find(id);
  if (stream == nullptr || !stream->has_body()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  while (stream->body_offset == stream->body.size()) {
    stream->body.clear();
    stream->body_offset = 0;
    if (stream->trailers) return end_body(id, *stream, *stream->trailers, flags);
    auto chunk = stream->body_source->next();
    if (std::holds_alternative<ResponseBody::Pending>(chunk)) return NGHTTP2_ERR_DEFERRED;
    if (auto* end = std::get_if<ResponseBody::End>(&chunk)) return end_body(id, *stream, end->trailers, flags);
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

std::optional<std::string_view> find_header(RequestHeaders headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

}  // namespace orvex::http2
