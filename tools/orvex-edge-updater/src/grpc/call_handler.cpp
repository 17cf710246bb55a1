#include "grpc/call_handler.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "grpc/message_framing.hpp"

namespace orvex::grpc {
namespace {

using http2::Headers;
using http2::ResponseBody;
using http2::Responder;
using http2::StreamId;

const Headers RESPONSE_HEADERS{{":status", "200"}, {"content-type", "application/grpc"}};
const Headers OK_TRAILERS{{"grpc-status", "0"}};
// The same words whatever was sent, so a refusal reveals nothing about it.
const GrpcStatus UNAUTHENTICATED{StatusCode::unauthenticated, "RunUpdate requires a valid bearer token", {}};

// A unary answer: its one message, then status 0.
class UnaryBody final : public ResponseBody {
 public:
  explicit UnaryBody(std::string framed) : framed_(std::move(framed)) {}
  Chunk next() override {
    if (sent_) return End{OK_TRAILERS};
    sent_ = true;
    return std::move(framed_);
  }

 private:
  std::string framed_;
  bool sent_ = false;
};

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
    return frame_message(item.SerializeAsString());
  }

 private:
  ProgressReceiver stream_;
};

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
  Method method;
  MessageReader reader;
};

class CallHandler final : public http2::StreamHandler {
 public:
  CallHandler(std::shared_ptr<const CallRouter> server, std::shared_ptr<const BearerToken> token)
      : server_(std::move(server)), token_(std::move(token)) {}

  void on_request_headers(Responder& responder, StreamId stream, const Headers& headers) override {
    const auto path = http2::find_header(headers, ":path");
    const auto method = CallRouter::route(path.value_or(""));
    if (!method) {
      return responder.respond_without_body(
          stream, {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}});
    }
    std::optional<std::string> encoding;
    if (const auto value = http2::find_header(headers, "grpc-encoding")) encoding = std::string(*value);
    if (auto refusal = CallRouter::check_encoding(encoding)) {
      return responder.respond_without_body(stream, trailers_only(*refusal));
    }
    if (token_ && *method == Method::run_update && !token_->accepts(http2::find_header(headers, "authorization"))) {
      return responder.respond_without_body(stream, trailers_only(UNAUTHENTICATED));
    }
    calls_.insert_or_assign(stream, Call{*method, {}});
  }

  void on_request_data(Responder& responder, StreamId stream, std::string_view bytes) override {
    const auto it = calls_.find(stream);
    if (it == calls_.end()) return;
    auto step = it->second.reader.add(bytes);
    if (std::holds_alternative<MessageReader::NeedMore>(step)) return;
    const Method method = it->second.method;
    calls_.erase(it);
    if (auto* refusal = std::get_if<GrpcStatus>(&step)) {
      return responder.respond_without_body(stream, trailers_only(*refusal));
    }
    answer(responder, stream, server_->answer(method, std::get<std::string>(step)));
  }

  void on_request_end(Responder& responder, StreamId stream) override {
    const auto it = calls_.find(stream);
    if (it == calls_.end()) return;
    const GrpcStatus refusal = it->second.reader.end_of_body();
    calls_.erase(it);
    responder.respond_without_body(stream, trailers_only(refusal));
  }

  void on_stream_close(StreamId stream) override { calls_.erase(stream); }

 private:
  static void answer(Responder& responder, StreamId stream, CallAnswer answer) {
    if (auto* refusal = std::get_if<TrailersOnly>(&answer)) {
      return responder.respond_without_body(stream, trailers_only(refusal->status));
    }
    if (auto* unary = std::get_if<UnaryResponse>(&answer)) {
      return responder.respond(stream, RESPONSE_HEADERS,
                               std::make_unique<UnaryBody>(std::move(unary->framed_message)));
    }
    auto& progress = std::get<StreamResponse>(answer).stream;
    progress.set_wake_up(responder.resumer(stream));
    responder.respond(stream, RESPONSE_HEADERS, std::make_unique<ProgressBody>(std::move(progress)));
  }

  std::shared_ptr<const CallRouter> server_;
  std::shared_ptr<const BearerToken> token_;
  std::unordered_map<StreamId, Call> calls_;
};

}  // namespace

std::unique_ptr<http2::StreamHandler> make_call_handler(std::shared_ptr<const CallRouter> server,
                                                       std::shared_ptr<const BearerToken> token) {
  return std::make_unique<CallHandler>(std::move(server), std::move(token));
}

}  // namespace orvex::grpc
