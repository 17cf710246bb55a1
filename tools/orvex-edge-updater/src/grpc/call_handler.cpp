/*
 * Turns the HTTP/2 events of one connection into gRPC calls and their answers. Request headers are
 * routed and checked first, and only an accepted call is kept while its body arrives. Once its one
 * message is complete the call is dropped from the list and the router's answer is sent: a
 * refusal, a full message, a message made by a worker, or a stream of progress. The last two use
 * bodies that report Pending until a wake-up makes the connection ask again.
 */
#include "grpc/call_handler.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grpc/deferred_workers.hpp"
#include "grpc/message_framing.hpp"

namespace orvex::grpc {
namespace {

using http2::Headers;
using http2::ResponseBody;
using http2::Responder;
using http2::StreamId;

// The HTTP status is 200 for failed calls too; gRPC reports the outcome in `grpc-status`.
const Headers RESPONSE_HEADERS{{":status", "200"}, {"content-type", "application/grpc"}};
const Headers OK_TRAILERS{{"grpc-status", "0"}};
// Shared by every unary answer, so none copies them.
const auto SHARED_OK_TRAILERS = std::make_shared<const Headers>(OK_TRAILERS);
// The same words whatever was sent, so a refusal reveals nothing about it.
const GrpcStatus UNAUTHENTICATED{StatusCode::unauthenticated, "RunUpdate requires a valid bearer token", {}};
const GrpcStatus STATUS_UNAUTHENTICATED{StatusCode::unauthenticated, "GetStatus requires a valid bearer token", {}};

// A server stream: each progress message as it arrives, then status 0
// once every sender is gone.
class ProgressBody final : public ResponseBody {
 public:
  explicit ProgressBody(ProgressReceiver stream) : stream_(std::move(stream)) {}
  Chunk next() override {
    orvex_edge_updater::RunUpdateProgress item;
    switch (stream_.poll(item)) {
      case ProgressReceiver::Poll::pending: return Pending{};
      case ProgressReceiver::Poll::ended: return End{OK_TRAILERS};
      case ProgressReceiver::Poll::item: break;
    }
    return frame_message(item);
  }

 private:
  ProgressReceiver stream_;
};

// A unary answer made on a thread of its own, so that hashing files or
// waiting for systemd never holds up the connection's other streams: its
// message once the work is done, then status 0; or the work's status.
class DeferredUnaryBody final : public ResponseBody {
 public:
  using Outcome = std::variant<GrpcStatus, std::string>;

  // Shared by the worker and the response body, so it outlives whichever goes first: a worker can
  // still store its outcome after the stream has closed. The mutex guards `outcome` between the
  // two threads.
  struct Slot {
    std::mutex mutex;
    std::optional<Outcome> outcome;
  };

  explicit DeferredUnaryBody(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  // Successive calls give Pending until the outcome is there, then the message, then the end with
  // status 0. A failed outcome ends the body at once, with its status in the trailers because the
  // response headers were already handed over.
  Chunk next() override {
    if (sent_) return End{OK_TRAILERS};
    const std::lock_guard lock(slot_->mutex);
    if (!slot_->outcome) return Pending{};
    if (auto* status = std::get_if<GrpcStatus>(&*slot_->outcome)) return End{status_trailers(*status)};
    // Set before the string is moved out, so that a later call never reads the emptied outcome.
    // Only this method uses `sent_`, so it needs no lock against the worker.
    sent_ = true;
    return std::move(std::get<std::string>(*slot_->outcome));
  }

 private:
  static Headers status_trailers(const GrpcStatus& status) {
    Headers trailers{{"grpc-status", std::to_string(static_cast<int>(status.code))}};
    // Percent-encoded because header values cannot carry arbitrary text; an empty message sends no
    // header at all.
    if (std::string message = percent_encode_grpc_message(status.message); !message.empty()) {
      trailers.push_back({"grpc-message", std::move(message)});
    }
    return trailers;
  }

  std::shared_ptr<Slot> slot_;
  bool sent_ = false;
};

// Runs the work on a worker of its own (inline when no thread can be made),
// keeps its outcome in the slot and wakes the stream up.
void start_deferred(DeferredUnaryResponse deferred, std::shared_ptr<DeferredUnaryBody::Slot> slot,
                    std::function<void()> wake_up) {
  auto run = [work = std::move(deferred.work), slot, wake_up = std::move(wake_up)] {
    DeferredUnaryBody::Outcome outcome;
    // An exception from the work becomes an outcome as well; without one in the slot the stream
    // would stay pending.
    try {
      outcome = work();
    } catch (const std::exception& e) {
      outcome = GrpcStatus{StatusCode::internal, std::string("handler failed: ") + e.what(), {}};
    }
    {
      // The outcome is stored before the wake-up, or the stream could look, find nothing and not
      // be woken again. The lock is released first, so a body asked during the wake-up can take
      // it.
      const std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(outcome);
    }
    wake_up();
  };
  DeferredWorkers::shared().run(std::move(run));
}

// Builds an answer without a body: the HTTP status and the gRPC status travel in one header block,
// with the status's own metadata before `grpc-status`.
Headers trailers_only(const GrpcStatus& status) {
  Headers headers{{":status", "200"}};
  for (const auto& [name, value] : status.metadata) headers.push_back({name, value});
  headers.push_back({"grpc-status", std::to_string(static_cast<int>(status.code))});
  if (std::string message = percent_encode_grpc_message(status.message); !message.empty()) {
    headers.push_back({"grpc-message", std::move(message)});
  }
  headers.push_back({"content-type", "application/grpc"});
  return headers;
}

// One routed call waiting for its request message.
struct Call {
  StreamId stream;
  Method method;
  MessageReader reader;
  // True only when a token is configured, the method is guarded and the header matched. It is
  // handed on in `Caller::token`.
  bool token_presented = false;
};

// `calls_` holds the accepted streams whose request message is not complete yet. Refused and
// answered streams are not in it, which is how later events for them come to be ignored.
class CallHandler final : public http2::StreamHandler {
 public:
  CallHandler(std::shared_ptr<const CallRouter> server, std::shared_ptr<const BearerToken> token, ConnectionPeer peer)
      : server_(std::move(server)), token_(std::move(token)), peer_(std::move(peer)) {}

  void on_request_headers(Responder& responder, StreamId stream, http2::RequestHeaders headers) override {
    const auto path = http2::find_header(headers, ":path");
    const auto method = CallRouter::route(path.value_or(""));
    if (!method) {
      // Status 12 is gRPC's UNIMPLEMENTED. A request without a path is routed as an empty one.
      return responder.respond_without_body(
          stream, {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}});
    }
    std::optional<std::string> encoding;
    if (const auto value = http2::find_header(headers, "grpc-encoding")) encoding = std::string(*value);
    if (auto refusal = CallRouter::check_encoding(encoding)) {
      return responder.respond_without_body(stream, trailers_only(*refusal));
    }
    // Other methods pass without a token, and with no token configured these two do as well.
    const bool guarded = *method == Method::run_update || *method == Method::get_status;
    const bool token_presented = token_ && guarded && token_->accepts(http2::find_header(headers, "authorization"));
    if (token_ && guarded && !token_presented) {
      return responder.respond_without_body(
          stream, trailers_only(*method == Method::run_update ? UNAUTHENTICATED : STATUS_UNAUTHENTICATED));
    }
    // Replacing the entry keeps one per stream, with a fresh reader; `forget_call` removes just
    // one.
    if (Call* call = find_call(stream)) {
      *call = Call{stream, *method, {}, token_presented};
    } else {
      calls_.push_back(Call{stream, *method, {}, token_presented});
    }
  }

  void on_request_data(Responder& responder, StreamId stream, std::string_view bytes) override {
    Call* call = find_call(stream);
    if (call == nullptr) return;
    auto step = call->reader.add(bytes);
    if (std::holds_alternative<MessageReader::NeedMore>(step)) return;
    // What the answer needs is copied out first, because `forget_call` overwrites or removes the
    // entry `call` points to.
    const Method method = call->method;
    engine::Caller caller;
    caller.peer_address = peer_.address;
    caller.certificate_subject = peer_.certificate_subject;
    caller.token = call->token_presented;
    // Forgotten before answering, so further bytes and the end of the request find no call and
    // cause no second response.
    forget_call(stream);
    if (auto* refusal = std::get_if<GrpcStatus>(&step)) {
      return responder.respond_without_body(stream, trailers_only(*refusal));
    }
    answer(responder, stream, server_->answer(method, std::get<std::string>(step), caller));
  }

  // A call is still listed here only if the body ended before a whole message came in, so this is
  // a refusal.
  void on_request_end(Responder& responder, StreamId stream) override {
    const Call* call = find_call(stream);
    if (call == nullptr) return;
    const GrpcStatus refusal = call->reader.end_of_body();
    forget_call(stream);
    responder.respond_without_body(stream, trailers_only(refusal));
  }

  // Drops a call whose stream closed before its message was complete; for other streams it does
  // nothing.
  void on_stream_close(StreamId stream) override { forget_call(stream); }

 private:
  static void answer(Responder& responder, StreamId stream, CallAnswer answer) {
    if (auto* refusal = std::get_if<TrailersOnly>(&answer)) {
      return responder.respond_without_body(stream, trailers_only(refusal->status));
    }
    if (auto* unary = std::get_if<UnaryResponse>(&answer)) {
      return responder.respond_in_full(stream, RESPONSE_HEADERS, std::move(unary->framed_message),
                                       SHARED_OK_TRAILERS);
    }
    if (auto* deferred = std::get_if<DeferredUnaryResponse>(&answer)) {
      auto slot = std::make_shared<DeferredUnaryBody::Slot>();
      // The body is attached before the work starts, since the work may run inline and wake the
      // stream before `start_deferred` returns.
      responder.respond(stream, RESPONSE_HEADERS, std::make_unique<DeferredUnaryBody>(slot));
      return start_deferred(std::move(*deferred), std::move(slot), responder.resumer(stream));
    }
    auto& progress = std::get<StreamResponse>(answer).stream;
    // Must precede the next line, which moves the receiver into the body.
    progress.set_wake_up(responder.resumer(stream));
    responder.respond(stream, RESPONSE_HEADERS, std::make_unique<ProgressBody>(std::move(progress)));
  }

  std::shared_ptr<const CallRouter> server_;
  std::shared_ptr<const BearerToken> token_;
  const ConnectionPeer peer_;
  // Calls wait here only until their one request message is in, so there
  // are few at a time: a vector, searched in order, that keeps its memory
  // from call to call.
  Call* find_call(StreamId stream) {
    for (Call& call : calls_) {
      if (call.stream == stream) return &call;
    }
    return nullptr;
  }
  void forget_call(StreamId stream) {
    if (Call* call = find_call(stream)) {
      // The last entry fills the gap, so order is not kept: forgetting 5 in 5, 7, 9 leaves 9, 7.
      // The test avoids moving the last entry onto itself. Pointers from `find_call` must not be
      // used after this.
      if (call != &calls_.back()) *call = std::move(calls_.back());
      calls_.pop_back();
    }
  }

  std::vector<Call> calls_;
};

}  // namespace

// A null `token` turns the bearer check off for the connection.
std::unique_ptr<http2::StreamHandler> make_call_handler(std::shared_ptr<const CallRouter> server,
                                                       std::shared_ptr<const BearerToken> token,
                                                       ConnectionPeer peer) {
  return std::make_unique<CallHandler>(std::move(server), std::move(token), std::move(peer));
}

}  // namespace orvex::grpc
