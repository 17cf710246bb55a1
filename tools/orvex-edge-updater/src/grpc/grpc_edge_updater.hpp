#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "engine/plan.hpp"
#include "grpc/service.hpp"

namespace orvex::grpc {

// Plans running or waiting (for a binary another plan is updating) at
// once; each has a thread and may hold a whole download.
inline constexpr std::size_t DEFAULT_MAX_UPDATES = 8;

// The updater's service: answers health calls and runs update plans for the
// HMI. Every RunUpdate gets its own queue, worker thread and run log; the
// only state shared between calls is the count of plans in progress.
class GrpcEdgeUpdater final : public UpdaterService {
 public:
  // `update_step` updates one binary: the engine's pipeline with the
  // device's settings, or a scripted step in tests. At most `max_updates`
  // plans are in progress at once.
  explicit GrpcEdgeUpdater(engine::UpdateStep update_step, std::size_t max_updates = DEFAULT_MAX_UPDATES);

  [[nodiscard]] Answer<orvex_edge_updater::GetHealthResponse> get_health(
      const orvex_edge_updater::GetHealthRequest& request) override;

  // Refuses (INVALID_ARGUMENT) a wrong confirm token or binary list, then
  // (RESOURCE_EXHAUSTED) a plan beyond the cap; otherwise starts the plan on
  // a thread of its own and returns its stream: start notice, one message
  // per engine event, final result.
  [[nodiscard]] Answer<ProgressReceiver> run_update(const orvex_edge_updater::RunUpdateRequest& request) override;

 private:
  const engine::UpdateStep update_step_;
  const std::size_t max_updates_;
  // Shared with the plans' threads, which may outlive the service.
  std::shared_ptr<std::atomic<std::size_t>> updates_in_progress_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace orvex::grpc
