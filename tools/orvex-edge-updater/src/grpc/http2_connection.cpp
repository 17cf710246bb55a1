/*
 * Carries gRPC calls over one accepted socket by passing bytes between Asio and an nghttp2
 * session. Bytes read go into the session, whose callbacks build a Call per stream, collect its
 * message and submit an answer; submitting only queues frames, which `flush` then moves to the
 * socket. Response bodies are pulled through `fill_body`, which pauses when a progress stream has
 * nothing yet and goes on after `resume`. Session, calls and flags have no lock, so their handlers
 * must run one at a time on the socket's executor.
 */
#include "grpc/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "grpc/message_framing.hpp"

namespace orvex::grpc {
namespace {

constexpr std::size_t READ_CHUNK = 16384;
// Output gathered into one socket write.
constexpr std::size_t WRITE_BATCH = 65536;
// Streams a client may have open at once; further ones are refused by the
// HTTP/2 layer, which keeps the per-connection state bounded.
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
// Frames waiting for a peer that does not read; past this the connection
// stops reading until its output drains.
constexpr std::size_t MAX_QUEUED_FRAMES = 1024;

// Only points at the text. With no flag set, nghttp2 copies name and value during the submit call,
// so both must live until that call returns. The casts are needed because its struct takes
// non-const pointers.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One request stream: what its headers said and where its answer is.
struct Call {
  std::string path;
  std::optional<std::string> grpc_encoding;
  std::optional<Method> method;
  MessageReader reader;
  bool reading_message = false;  // routed and waiting for the request message
  bool request_ended = false;    // the client sent END_STREAM
  std::string body;              // framed response bytes not yet handed over
  std::size_t body_offset = 0;
  std::optional<ProgressReceiver> stream;
};

// Must be owned by a shared_ptr: each pending socket operation holds a reference, and when the
// last one is gone the destructor frees the session.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const OrvexEdgeUpdaterServer> server)
      : socket_(std::move(socket)), server_(std::move(server)) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr. The
  // settings are flushed before the first read, as SETTINGS must be the first frame a server
  // sends.
  void start() {
    if (!make_session()) return close();
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return close();
    flush();
    read();
  }

 private:
  bool make_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
    // The session copies the callback table, so the table can be freed right after. `this` comes
    // back to each callback as `user_data`.
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    return rv == 0;
  }

  // --- socket side ---

  void read() {
    socket_.async_read_some(asio::buffer(input_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(std::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) return close();
    // Garbage instead of the preface, a flood, or a failed callback: the
    // session cannot go on.
    if (nghttp2_session_mem_recv(session_, input_.data(), n) < 0) return close();
    // Sends what the callbacks queued while the input was parsed. This can close the connection,
    // hence the second check before another read.
    flush();
    if (closed_) return;
    if (output_backlogged()) {
      read_paused_ = true;
    } else {
      read();
    }
  }

  // Requires a write in flight, because its completion is what restarts a paused read. With 1024
  // frames queued reading goes on; with 1025 it stops.
  bool output_backlogged() const {
    return writing_ && nghttp2_session_get_outbound_queue_size(session_) > MAX_QUEUED_FRAMES;
  }

  // Hands the session's pending output to the socket, one write at a time.
  void flush() {
    // A call during a write loses nothing, as the write handler flushes again. Until then
    // `output_` must not change, because Asio still reads from it.
    if (writing_ || closed_) return;
    output_.clear();
    // The limit is tested before each chunk, so a batch can pass it: 65,000 bytes plus a
    // 9,000-byte chunk makes 74,000.
    while (output_.size() < WRITE_BATCH) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      // Copied, since nghttp2's pointer holds only until the next send call.
      output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (output_.empty()) {
      // With no output left, a session that wants neither to read nor to write is over, and so is
      // the connection.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) close();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(output_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->close();
      self->flush();
      if (!self->closed_ && self->read_paused_ && !self->output_backlogged()) {
        self->read_paused_ = false;
        self->read();
      }
    });
  }

  void close() {
    if (closed_) return;
    // Set before the socket closes, so that handlers completing later with an aborted operation
    // leave the session and calls alone.
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Dropping the calls drops their progress streams: updates still
    // running go on, and what they send from now on is discarded.
    calls_.clear();
  }

  // Called on the strand when a waiting progress stream has something new.
  void resume(std::int32_t stream_id) {
    if (closed_) return;
    // A wake-up may arrive after its stream has closed; the error nghttp2 then returns is ignored.
    // Stream ids are not reused within a connection, so no other call is woken.
    nghttp2_session_resume_data(session_, stream_id);
    flush();
  }

  // --- calls ---

  Call* find(std::int32_t stream_id) {
    const auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  // Runs once the header block is complete. A refused call keeps `reading_message` false, so its
  // body is passed over and its end brings no second answer.
  void on_request_headers(std::int32_t stream_id, Call& call) {
    call.method = OrvexEdgeUpdaterServer::route(call.path);
    if (!call.method) return submit_unimplemented(stream_id);
    if (auto refusal = OrvexEdgeUpdaterServer::check_encoding(call.grpc_encoding)) {
      return submit_trailers_only(stream_id, *refusal);
    }
    call.reading_message = true;
  }

  // Feeds the reader until it yields a message or a refusal. The flag drops before either is
  // handled, so the call is answered once and later bytes are ignored.
  void on_request_body(std::int32_t stream_id, Call& call, std::string_view bytes) {
    if (!call.reading_message) return;
    auto step = call.reader.add(bytes);
    if (std::holds_alternative<MessageReader::NeedMore>(step)) return;
    call.reading_message = false;
    if (auto* refusal = std::get_if<GrpcStatus>(&step)) return submit_trailers_only(stream_id, *refusal);
    // Runs inside nghttp2's receive callback, so the connection waits for the handler. The client
    // may not have ended its request yet.
    answer(stream_id, call, server_->answer(*call.method, std::get<std::string>(step)));
  }

  // A message still incomplete here gets the reader's refusal. For a call already answered this
  // only records the end, which `on_frame_send` checks.
  void on_request_end(std::int32_t stream_id, Call& call) {
    call.request_ended = true;
    if (!call.reading_message) return;
    call.reading_message = false;
    submit_trailers_only(stream_id, call.reader.end_of_body());
  }

  void answer(std::int32_t stream_id, Call& call, CallAnswer answer) {
    if (auto* refusal = std::get_if<TrailersOnly>(&answer)) return submit_trailers_only(stream_id, refusal->status);
    if (auto* unary = std::get_if<UnaryResponse>(&answer)) {
      call.body = std::move(unary->framed_message);
    } else {
      call.stream = std::move(std::get<StreamResponse>(answer).stream);
      // A sender on the update's thread wakes the stream up through the
      // strand; a connection that is gone by then is simply not woken.
      call.stream->set_wake_up([weak = weak_from_this(), executor = socket_.get_executor(), stream_id] {
        asio::post(executor, [weak, stream_id] {
          if (auto self = weak.lock()) self->resume(stream_id);
        });
      });
    }
    submit_body_response(stream_id);
  }

  void submit_unimplemented(std::int32_t stream_id) {
    const std::array nva{header(":status", "200"), header("grpc-status", "12"),
                         header("content-type", "application/grpc")};
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), nullptr);
  }

  // With no data provider, the header block itself ends the stream. An invalid argument, for
  // example, goes out as ":status" 200 with "grpc-status" 3.
  void submit_trailers_only(std::int32_t stream_id, const GrpcStatus& status) {
    const std::string code = std::to_string(static_cast<int>(status.code));
    const std::string message = percent_encode_grpc_message(status.message);
    std::vector<nghttp2_nv> nva{header(":status", "200")};
    for (const auto& [name, value] : status.metadata) nva.push_back(header(name, value));
    nva.push_back(header("grpc-status", code));
    if (!message.empty()) nva.push_back(header("grpc-message", message));
    nva.push_back(header("content-type", "application/grpc"));
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), nullptr);
  }

  void submit_body_response(std::int32_t stream_id) {
    const std::array nva{header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_body;
    if (nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), &provider) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // The response body: the unary message, or the progress stream's messages
  // as they arrive; at the end, trailers with "grpc-status" 0.
  ssize_t fill_body(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
    Call* call = find(stream_id);
    if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Entered when everything in `body` has been handed over. If 16,384 bytes are asked for each
    // time, a 20,000-byte body goes out as 16,384 and 3,616, and the third call comes in here.
    while (call->body_offset == call->body.size()) {
      call->body.clear();
      call->body_offset = 0;
      orvex_edge_updater::RunUpdateProgress item;
      const auto poll = call->stream ? call->stream->poll(item) : ProgressReceiver::Poll::ended;
      // nghttp2 does not ask for this stream's data again until `resume` names it, which the
      // wake-up set in `answer` brings about.
      if (poll == ProgressReceiver::Poll::pending) return NGHTTP2_ERR_DEFERRED;
      if (poll == ProgressReceiver::Poll::ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // The flags above hold END_STREAM back from the data so that this trailer block can carry
        // it.
        const std::array trailers{header("grpc-status", "0")};
        if (nghttp2_submit_trailer(session_, stream_id, trailers.data(), trailers.size()) != 0) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
      }
      call->body = frame_message(item.SerializeAsString());
    }
    const std::size_t n = std::min(length, call->body.size() - call->body_offset);
    std::memcpy(buffer, call->body.data() + call->body_offset, n);
    call->body_offset += n;
    return static_cast<ssize_t>(n);
  }

  // --- nghttp2 callbacks (C code calls them: no exception may pass) ---

  template <class Body>
  static int guarded(Body body) {
    try {
      body();
      return 0;
    } catch (const std::exception&) {
      // Makes the session's running receive or send call fail, after which the connection is
      // closed.
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return guarded([&] { self(user_data).calls_[frame->hd.stream_id] = std::make_unique<Call>(); });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Call* call = self(user_data).find(frame->hd.stream_id);
    if (call == nullptr) return 0;
    return guarded([&] {
      const auto key = as_text(name, namelen);
      if (key == ":path") call->path = as_text(value, valuelen);
      if (key == "grpc-encoding" && !call->grpc_encoding) call->grpc_encoding = std::string(as_text(value, valuelen));
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Connection& connection = self(user_data);
    Call* call = connection.find(frame->hd.stream_id);
    if (call == nullptr) return 0;
    return guarded([&] {
      const std::int32_t id = frame->hd.stream_id;
      // Headers go first: a request that ends with its header block must be routed before its end
      // is handled, or it would get no answer.
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        connection.on_request_headers(id, *call);
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) connection.on_request_end(id, *call);
    });
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    Connection& connection = self(user_data);
    Call* call = connection.find(stream_id);
    if (call == nullptr) return 0;
    return guarded([&] { connection.on_request_body(stream_id, *call, as_text(data, len)); });
  }

  // A response that ended while the client was still sending: tell it to
  // stop, as the rest of its body will not be read.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    const Call* call = self(user_data).find(frame->hd.stream_id);
    if (call != nullptr && !call->request_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    return guarded([&] { self(user_data).calls_.erase(stream_id); });
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    try {
      return self(user_data).fill_body(stream_id, buffer, length, flags);
    } catch (const std::exception&) {
      // Resets this stream alone, whereas the code returned by `guarded` ends the whole session.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const OrvexEdgeUpdaterServer> server_;
  nghttp2_session* session_ = nullptr;
  std::array<std::uint8_t, READ_CHUNK> input_{};
  std::string output_;
  bool writing_ = false;
  bool read_paused_ = false;
  bool closed_ = false;
  std::unordered_map<std::int32_t, std::unique_ptr<Call>> calls_;
};

}  // namespace

// The temporary shared_ptr is gone after this statement; from then on the operations begun in
// `start` own the connection. If `start` closes it without beginning any, it is destroyed here.
void serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const OrvexEdgeUpdaterServer> server) {
  std::make_shared<Connection>(std::move(socket), std::move(server))->start();
}

}  // namespace orvex::grpc
