#pragma once

#include <variant>

#include "engine/records/audit.hpp"
#include "grpc/grpc_status.hpp"
#include "grpc/progress_queue.hpp"
#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {

// A handler's answer: the response, or the status that refuses the call.
template <class Response>
using Answer = std::variant<Response, GrpcStatus>;

// The service "orvex_edge_updater.OrvexEdgeUpdater". One instance serves
// every call on every connection at once, so implementations must be safe
// to use concurrently. Request metadata is not passed on; what the
// transport knows of the caller (address, client certificate, whether the
// bearer token was presented) comes with RunUpdate for its audit record.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;

  [[nodiscard]] virtual Answer<orvex_edge_updater::GetHealthResponse> get_health(
      const orvex_edge_updater::GetHealthRequest& request) = 0;

  // The response body is the receiving end of the call's progress queue.
  [[nodiscard]] virtual Answer<ProgressReceiver> run_update(const orvex_edge_updater::RunUpdateRequest& request) = 0;

  // RunUpdate with its caller; services that keep no record of callers
  // need not know it.
  [[nodiscard]] virtual Answer<ProgressReceiver> run_update(const orvex_edge_updater::RunUpdateRequest& request,
                                                            const engine::Caller& /*caller*/) {
    return run_update(request);
  }

  // What is installed; a service without it answers UNIMPLEMENTED.
  [[nodiscard]] virtual Answer<orvex_edge_updater::GetStatusResponse> get_status(
      const orvex_edge_updater::GetStatusRequest& /*request*/) {
    return GrpcStatus{StatusCode::unimplemented, "GetStatus is not implemented", {}};
  }
};

}  // namespace orvex::grpc
