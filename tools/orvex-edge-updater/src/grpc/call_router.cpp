/*
 * Matches a request path to one of three calls, decodes the message and turns the service's reply
 * into a CallAnswer. A call goes through `route`, then `check_encoding`, and its complete message
 * then goes to `answer`, which picks the helper for the method. Each helper refuses a message that
 * does not decode before it calls the service. GetHealth and RunUpdate call the service at once,
 * while GetStatus returns work to be run later.
 */
#include "grpc/call_router.hpp"

#include <exception>

#include "grpc/message_framing.hpp"
#include "grpc/request_decoder.hpp"

namespace orvex::grpc {
namespace {

constexpr std::string_view GET_HEALTH_PATH = "/orvex_edge_updater.OrvexEdgeUpdater/GetHealth";
constexpr std::string_view RUN_UPDATE_PATH = "/orvex_edge_updater.OrvexEdgeUpdater/RunUpdate";
constexpr std::string_view GET_STATUS_PATH = "/orvex_edge_updater.OrvexEdgeUpdater/GetStatus";

// An empty value passes, so `check_encoding` refuses an empty header instead of counting it as
// absent.
bool is_visible_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

TrailersOnly decode_failure(const Error& error) {
  return {{StatusCode::internal, "failed to decode Protobuf message: " + error.message(), {}}};
}

CallAnswer get_health(UpdaterService& service, std::string_view message) {
  auto request = decode_get_health_request(message);
  if (!request) return decode_failure(request.error());
  auto answer = service.get_health(*request);
  if (auto* status = std::get_if<GrpcStatus>(&answer)) return TrailersOnly{std::move(*status)};
  return UnaryResponse{frame_message(std::get<0>(answer))};
}

// Decodes at once, since `message` is only a view, and gives the closure its own request and a
// share of the service for the later run.
CallAnswer get_status(const std::shared_ptr<UpdaterService>& service, std::string_view message) {
  auto request = decode_get_status_request(message);
  if (!request) return decode_failure(request.error());
  return DeferredUnaryResponse{[service, request = std::move(*request)]() -> std::variant<GrpcStatus, std::string> {
    auto answer = service->get_status(request);
    if (auto* status = std::get_if<GrpcStatus>(&answer)) return std::move(*status);
    return frame_message(std::get<0>(answer));
  }};
}

CallAnswer run_update(UpdaterService& service, std::string_view message, const engine::Caller& caller) {
  auto request = decode_run_update_request(message);
  if (!request) return decode_failure(request.error());
  auto answer = service.run_update(*request, caller);
  if (auto* status = std::get_if<GrpcStatus>(&answer)) return TrailersOnly{std::move(*status)};
  // The receiver moves into the answer and is read later, so this can return while the plan is
  // still running.
  return StreamResponse{std::move(std::get<0>(answer))};
}

}  // namespace

CallRouter::CallRouter(std::shared_ptr<UpdaterService> service)
    : service_(std::move(service)) {}

std::optional<Method> CallRouter::route(std::string_view path) {
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  if (path == GET_HEALTH_PATH) return Method::get_health;
  if (path == RUN_UPDATE_PATH) return Method::run_update;
  if (path == GET_STATUS_PATH) return Method::get_status;
  return std::nullopt;
}

std::optional<GrpcStatus> CallRouter::check_encoding(const std::optional<std::string>& grpc_encoding) {
  if (!grpc_encoding || !is_visible_text(*grpc_encoding) || *grpc_encoding == "identity") return std::nullopt;
  // A value of "gzip" ends the call with status 12 and names identity as the encoding to use.
  return GrpcStatus{StatusCode::unimplemented,
                    "Content is compressed with `" + *grpc_encoding + "` which isn't supported",
                    {{"grpc-accept-encoding", "identity"}}};
}

CallAnswer CallRouter::answer(Method method, std::string_view message, const engine::Caller& caller) const {
  // A handler must not take the connection down with it.
  try {
    switch (method) {
      case Method::get_health: return get_health(*service_, message);
      case Method::get_status: return get_status(service_, message);
      case Method::run_update: break;
    }
    return run_update(*service_, message, caller);
  } catch (const std::exception& e) {
    // Covers decoding and the calls made at once; deferred work runs after this returns, so what
    // it throws reaches whoever runs it.
    return TrailersOnly{{StatusCode::internal, std::string("handler failed: ") + e.what(), {}}};
  }
}

}  // namespace orvex::grpc
