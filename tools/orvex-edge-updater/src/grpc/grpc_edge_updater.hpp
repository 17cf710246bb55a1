#pragma once

#include "engine/plan.hpp"
#include "grpc/service.hpp"

namespace orvex::grpc {

// The updater's service: answers health calls and runs update plans for the
// HMI. It keeps no state between or during calls; every RunUpdate gets its
// own queue, worker thread and run log.
class GrpcEdgeUpdater final : public UpdaterService {
 public:
  // `update_step` updates one binary: the engine's pipeline with the
  // device's settings, or a scripted step in tests.
  explicit GrpcEdgeUpdater(engine::UpdateStep update_step);

  [[nodiscard]] Answer<orvex_edge_updater::GetHealthResponse> get_health(
      const orvex_edge_updater::GetHealthRequest& request) override;

  // Refuses (INVALID_ARGUMENT) a wrong confirm token or binary list;
  // otherwise starts the plan on a thread of its own and returns its stream:
  // start notice, one message per engine event, final result.
  [[nodiscard]] Answer<ProgressReceiver> run_update(const orvex_edge_updater::RunUpdateRequest& request) override;

 private:
  const engine::UpdateStep update_step_;
};

}  // namespace orvex::grpc
