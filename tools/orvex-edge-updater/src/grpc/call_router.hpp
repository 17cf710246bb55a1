#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "grpc/grpc_status.hpp"
#include "grpc/progress_queue.hpp"
#include "grpc/service.hpp"

namespace orvex::grpc {

enum class Method { get_health, run_update, get_status };

// The answers a routed call gets from the service layer, as the HTTP/2
// layer sends them.
struct TrailersOnly { GrpcStatus status; };  // a refusal before any message
struct UnaryResponse { std::string framed_message; };
struct StreamResponse { ProgressReceiver stream; };
// A unary answer that takes a while to make (files to hash, systemd to
// ask): `work` runs away from the connection and gives the framed message,
// or the status that ends the call.
struct DeferredUnaryResponse {
  std::function<std::variant<GrpcStatus, std::string>()> work;
};
using CallAnswer = std::variant<TrailersOnly, UnaryResponse, StreamResponse, DeferredUnaryResponse>;

// The service wrapper: routes request paths to the methods, applies the
// request rules (no compression, size limit, strict decoding) and calls the
// one shared implementation. Read-only after construction, so every
// connection shares it without a lock.
class CallRouter {
 public:
  static constexpr std::string_view SERVICE_NAME = "orvex_edge_updater.OrvexEdgeUpdater";

  explicit CallRouter(std::shared_ptr<UpdaterService> service);

  // The method for a request path: the query is ignored, the rest compared
  // byte for byte. Nothing means the unimplemented answer.
  [[nodiscard]] static std::optional<Method> route(std::string_view path);

  // The refusal for a "grpc-encoding" header other than "identity"; a value
  // with a byte outside tab and space..tilde counts as absent.
  [[nodiscard]] static std::optional<GrpcStatus> check_encoding(const std::optional<std::string>& grpc_encoding);

  // Decodes the call's one request message and runs the handler;
  // `caller` is what the transport knows of who called.
  [[nodiscard]] CallAnswer answer(Method method, std::string_view message,
                                  const engine::Caller& caller = {}) const;

 private:
  std::shared_ptr<UpdaterService> service_;
};

}  // namespace orvex::grpc
